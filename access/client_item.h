// The record every client connection of the access server owns for its whole
// life: status, place in the walks, the file being streamed, its own handle
// on the register and the buffer through which all its traffic passes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/shared_read_file.h"
#include "register/sqlite_toolbox.h"

struct NimbrelConnection;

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
    RegisterStatement pSrcFilesStmt;  // the document walk
    RegisterStatement pDstFilesStmt;  // the result walk, or the removal walk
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
    // A password that cannot be unprotected is logged once per connection.
    bool bPasswordFailureLogged = false;
};

// The connection's item, from the connection's slot; null when none.
CLIENT_ITEM* ClientItem(NimbrelConnection* connection);
