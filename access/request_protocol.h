// The access server's request protocol: codes, the length of a whole request,
// and the dispatcher that answers one request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

struct NimbrelConnection;

enum : std::uint64_t {
    CLIENT_CODE_DISCONNECT = 0,
    CLIENT_CODE_GETSTATS = 1,
    CLIENT_CODE_SESSION_START = 2,
    CLIENT_CODE_SESSION_STOP = 3,
    CLIENT_CODE_GETNEXTDOCUMENT_ID = 4,
    CLIENT_CODE_GETDOCUMENT_SOURCE_FILE = 5,
    CLIENT_CODE_GETDOCUMENT_DEST_FILES_COUNT = 6,
    CLIENT_CODE_GETDOCUMENT_NEXT_DEST_FILE = 7,
    CLIENT_CODE_GETDOCUMENT_FILE_DATA = 8,
    CLIENT_CODE_SESSION_REMOVE_START = 9,
    CLIENT_CODE_SESSION_REMOVE_STOP = 10,
    CLIENT_CODE_SESSION_REMOVE_GETNEXT_DOCUMENT = 11,
    CLIENT_CODE_CHECKING_START = 12,
    CLIENT_CODE_CHECKING_GET_STARTED_FLAG = 13,
    CLIENT_CODE_CHECKING_GET_RECORDS_COUNT = 14,
    CLIENT_CODE_CHECKING_GET_REMOVED_RECORDS_COUNT = 15,
    CLIENT_CODE_CHECKING_GET_CURRENT_RECORD = 16,
    CLIENT_CODE_CHECKING_STOP = 17,
    // Operators' requests, which the search core never sends; a peer that does
    // not know them closes the connection, as for any unknown code.
    CLIENT_CODE_CHECKING_START_FORCED = 256,  // a check run let through the removal limit
    CLIENT_CODE_AGENT_STATUS = 257,           // the agent's status as a UTF-8 JSON document
    CLIENT_CODE_LOCATE = 258,                 // what the register holds of one path
};

// The locate reply, eight 64-bit numbers: how the register holds the path
// (0 not at all, 1 a source, 2 a listed result, 3 a removed result), the
// document id, the document's or result's date or the removal time (local
// ticks), how this machine sees the file (0 missing, 1 there, 2 there with a
// time inside a capture gap, 3 times unreadable), its write time (UTC ms),
// and that gap's id, start and end (UTC ms; 0 while open), else 0.
inline constexpr std::uint32_t CLIENT_LOCATE_REPLY_NUMBERS = 8;

// The status reply: the document's length in bytes as a 64-bit number, then
// the document, UTF-8 JSON of at most this many bytes.
inline constexpr std::uint32_t AGENT_STATUS_MAX_BYTES = 32760;

// Longest path a request or reply carries, in characters before the terminator.
inline constexpr std::uint32_t CLIENT_PATH_MAX = 2047;

// The length of the request at the start of data once it has arrived whole
// (8 bytes; 16 with a number; a path up to its terminator); nullopt while more
// bytes are needed. A path with no terminator within CLIENT_PATH_MAX + 1
// characters counts as whole, for the dispatcher to refuse.
std::optional<std::uint32_t> RequestLength(const std::byte* data, std::uint32_t size);

// Whether the whole request at data may read many rows of the register (the
// counts of the statistics and of the removals): it is then answered on the
// network library's work pool, so that it holds up no other client's quick
// requests, the operator's status first of all. Statistics from a mark fewer
// than `statsInlineRange` ids below the newest document id count few rows:
// they are answered at once, so that a poll for news never queues behind
// large counts (0: never). While the newest id is not known yet they go to
// the pool.
// Ids between the mark and the newest document below which statistics are
// answered at once: a few thousand documents' rows count in well under a
// millisecond.
inline constexpr std::int64_t CLIENT_STATS_INLINE_RANGE_DEFAULT = 4096;
bool RequestReadsManyRows(const std::byte* data, std::uint32_t size,
                          std::int64_t statsInlineRange = CLIENT_STATS_INLINE_RANGE_DEFAULT);

// Handles one whole request: non-zero when its reply was posted; 0 when there
// is none (a refusal, a disconnect or a failed post) and the connection closes.
int ProccessReceivedData(NimbrelConnection* connection, const std::byte* data, std::uint32_t size);
