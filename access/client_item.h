// The record every client connection of the access server owns for its whole
// life: status, place in the walks, the file being streamed, its own handle
// on the register and the buffer through which all its traffic passes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "platform/shared_read_file.h"
#include "register/sqlite_toolbox.h"

struct NimbrelConnection;

// The statements a connection runs again and again, each prepared on its
// first use and reset after each, so that a request parses no SQL and no
// statement stays open between requests (an open one would hold a read
// snapshot, and with it the register's write-ahead log, for as long as the
// client pauses).
struct ClientStatements {
    // The frame of a request whose queries share one snapshot.
    CachedStatement beginRead{"BEGIN;"};
    CachedStatement endRead{"COMMIT;"};
    CachedStatement lastSourceAfter{"SELECT MAX(SF_ID) FROM SourceFiles WHERE SF_ID > ?;"};
    CachedStatement lastRemoval{
        "SELECT MAX(RF_DeletedDateTime) FROM RecognizedFiles WHERE RF_Deleted = 1;"};
    CachedStatement sourcesAfter{"SELECT COUNT (*) FROM SourceFiles WHERE SF_ID > ?;"};
    CachedStatement resultsAfter{
        "SELECT COUNT (*) FROM RecognizedFiles WHERE SF_ID > ? AND RF_Deleted = 0;"};
    CachedStatement resultsOf{
        "SELECT COUNT (*) FROM RecognizedFiles WHERE SF_ID = ? AND RF_Deleted = 0;"};
    CachedStatement removedSince{
        "SELECT COUNT (*) FROM RecognizedFiles WHERE RF_Deleted = 1 AND RF_DeletedDateTime >= ?;"};
    // The walks, one row per request, each from the key past the last one given.
    CachedStatement nextSource{
        "SELECT SF_ID, SF_FileName, SF_FileDate, SF_Password FROM SourceFiles WHERE SF_ID > ? "
        "ORDER BY SF_ID LIMIT 1;"};
    CachedStatement nextResult{
        "SELECT RF_ID, RF_FileName FROM RecognizedFiles WHERE SF_ID = ?1 AND RF_Deleted = 0 AND "
        "RF_ID > ?2 ORDER BY RF_ID LIMIT 1;"};
    CachedStatement nextRemoved{
        "SELECT RF_FileName, RF_ID FROM RecognizedFiles WHERE RF_Deleted = 1 AND "
        "RF_DeletedDateTime >= ?1 AND RF_ID > ?2 ORDER BY RF_ID LIMIT 1;"};
    CachedStatement listsPath{
        "SELECT 1 FROM SourceFiles WHERE SF_FileName = ?1 UNION ALL "
        "SELECT 1 FROM RecognizedFiles WHERE RF_FileName = ?1 LIMIT 1;"};
};

// The document walk: the sources past a mark in key order. It remembers the
// last key it gave and the row it gave (read by the source-file request).
struct DocumentWalk {
    bool open = false;
    std::uint64_t after = 0;  // the mark, then the last key given
    std::u16string fileName;
    std::int64_t fileDate = 0;
    std::u16string password;  // as stored
};

// The result walk of one document, or the removal walk: names in key order.
struct NameWalk {
    enum class Kind { None, Results, Removed };
    Kind kind = Kind::None;
    std::uint64_t value = 0;  // the document, or the removal time
    std::int64_t lastKey = std::numeric_limits<std::int64_t>::min();
};

// Size of the connection's buffer, and of every file chunk.
inline constexpr std::uint32_t CLIENT_BUFFER_SIZE = 32768;

inline constexpr std::uint8_t CLIENT_STATUS_WAIT_CODE = 3;
inline constexpr std::uint8_t CLIENT_STATUS_DATA_SENDING = 4;

struct CLIENT_ITEM {
    std::uint32_t ConnectionWord = 0;
    std::array<std::uint8_t, 4> ClientAddress = {};
    std::uint8_t Status = CLIENT_STATUS_WAIT_CODE;
    std::int64_t iDocumentID = 0;     // SF_ID of the current document; 0 when none
    std::int64_t iDstFileIndex = 0;   // result file names already given for it
    std::int64_t iDstFilesCount = 0;  // its result file count as last reported
    platform::SharedReadFile hFile;   // the file being streamed
    std::int64_t iFileSize = 0;
    std::int64_t iFileSent = 0;
    RegisterConnection pDB;
    ClientStatements statements;  // after pDB: finalized before it closes
    DocumentWalk pSrcFilesStmt;   // the document walk
    NameWalk pDstFilesStmt;       // the result walk, or the removal walk
    std::unique_ptr<std::byte[]> BufferData;
    // Bytes of the request being gathered in BufferData: TCP may deliver a
    // request in several pieces, and it is handled only once whole.
    std::uint32_t iReceived = 0;
    // Requests that came behind the one being answered: a client may send
    // its next requests before it reads a reply. They wait here, from
    // iHeldBegin to iHeldEnd, while the reply (and a file's bytes) go out
    // through BufferData, and are answered in order before anything more is
    // received. Allocated the first time a connection needs it.
    std::unique_ptr<std::byte[]> HeldData;
    std::uint32_t iHeldBegin = 0;
    std::uint32_t iHeldEnd = 0;
    // The request being answered on the work pool, and its reply: while it
    // is, a reply is kept in BufferData (iReplySize bytes) for the work-done
    // callback to post, as posts belong to the connection's own thread.
    const std::byte* pWorkRequest = nullptr;
    std::uint32_t iWorkRequestSize = 0;
    bool bAnsweringOnWorkPool = false;
    std::optional<std::uint32_t> iReplySize;
    // A password that cannot be unprotected is logged once per connection.
    bool bPasswordFailureLogged = false;
};

// The connection's item, from the connection's slot; null when none.
CLIENT_ITEM* ClientItem(NimbrelConnection* connection);
