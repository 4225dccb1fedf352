/*
 * Keeps the records the writer could not store in a file of fixed room beside the register, and
 * reads them back. Writer encodes each record little-endian into its own buffer. Content frames
 * those buffers with the magic, the version, the length, the count and an optional stop note, then
 * appends an FNV-1a checksum. KeepRecords writes that frame in place into room taken earlier by
 * ReserveKeptRecords, keeping as many leading records as fit. ReadKeptRecords uses the stored
 * length to read only the content and its checksum, still accepts version 1, and decodes with
 * Reader, which fails instead of reading past the end.
 */
#include "register/kept_records.h"

#include "common/log/log.h"
#include "platform/shared_read_file.h"
#include "platform/reserved_file.h"
#include "platform/text.h"
#include "register/register_db.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <filesystem>
#include <limits>
#include <system_error>

namespace {

// "QRKR", the format's version, the length of the content, the record count,
// the stop's note (a flag, then its gap start and cause), the records, then
// an FNV-1a 64 checksum of the content; zeros fill the rest of the room.
// Version 1, written by earlier versions, had no length and no note, and its
// checksum ended the file.
constexpr std::array<std::byte, 4> kMagic{std::byte{'Q'}, std::byte{'R'}, std::byte{'K'},
                                          std::byte{'R'}};
constexpr std::uint32_t kVersion = 2;
// Version 1 is only ever read: Content always writes kVersion, and ReserveKeptRecords refuses a
// file of any other version.
constexpr std::uint32_t kVersionWholeFile = 1;
// magic, version, content length, record count, note flag
constexpr std::size_t kHeaderSize = 4 + 4 + 8 + 4 + 4;
// A text longer than this is not a record's: the file is damaged.
constexpr std::uint32_t kTextMax = 16 * 1024;

std::uint64_t Checksum(std::span<const std::byte> bytes) {
    // The 64-bit FNV-1a offset basis and prime; each byte is xored in before the multiply.
    std::uint64_t hash = 14695981039346656037ull;
    for (const std::byte b : bytes) {
        hash ^= std::to_integer<std::uint64_t>(b);
        hash *= 1099511628211ull;
    }
    return hash;
}

// Appends fields to `out`; Text writes a u32 count of UTF-16 units and then two bytes a unit, so
// u"ab" takes 4 + 4 = 8 bytes. The field order of each encoder must match the readers below.
class Writer {
  public:
    void U32(std::uint32_t v) { Fixed(v); }
    void U64(std::uint64_t v) { Fixed(v); }
    void Text(std::u16string_view text) {
        U32(static_cast<std::uint32_t>(text.size()));
        for (const char16_t c : text) {
            Fixed(static_cast<std::uint16_t>(c));
        }
    }
    void Bytes(std::span<const std::byte> bytes) {
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    std::vector<std::byte> out;

  private:
    // Little-endian whatever the host.
    template <typename T>
    void Fixed(T v) {
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            // Byte i of the value goes out i-th, so U32(0x01020304) appends 04 03 02 01.
            out.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xFF));
        }
    }
};

// Consumes a span through the cursor `at_`. A read that would pass the end returns false and
// leaves the cursor where it was.
class Reader {
  public:
    explicit Reader(std::span<const std::byte> bytes) : in_(bytes) {}
    bool U32(std::uint32_t& v) { return Fixed(v); }
    bool U64(std::uint64_t& v) { return Fixed(v); }
    bool Text(std::u16string& text) {
        std::uint32_t size = 0;
        // The size is checked before the resize, so a damaged length cannot ask for a huge string.
        if (!U32(size) || size > kTextMax) {
            return false;
        }
        text.resize(size);
        for (auto& c : text) {
            std::uint16_t unit = 0;
            if (!Fixed(unit)) {
                return false;
            }
            c = static_cast<char16_t>(unit);
        }
        return true;
    }
    bool AtEnd() const { return at_ == in_.size(); }
    std::size_t Left() const { return in_.size() - at_; }

  private:
    template <typename T>
    bool Fixed(T& v) {
        // Comparing what is left, rather than at_ + sizeof(T), cannot overflow, because at_ never
        // exceeds the size.
        if (in_.size() - at_ < sizeof(T)) {
            return false;
        }
        v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            // The cast brings the shifted value, promoted to int for small T, back to T.
            v = static_cast<T>(v | (std::to_integer<T>(in_[at_ + i]) << (8 * i)));
        }
        at_ += sizeof(T);
        return true;
    }
    std::span<const std::byte> in_;
    std::size_t at_ = 0;
};

std::filesystem::path FsPath(std::u16string_view path) {
    return std::filesystem::path(std::u16string(path));
}

void LogWithPath(const char* what, std::u16string_view path, int level) {
    LogMessageW((platform::Utf8ToUtf16(what) + std::u16string(path)).c_str(), level);
}

// Fields in the order ReadRecords expects: capture time as ticks, source path, protected password,
// result count, then each result path.
void EncodeRecord(Writer& w, const SourceFileRecord& record) {
    w.U64(platform::LocalDateTimeToTicks(record.stCaptureTime));
    w.Text(record.szSourceFile);
    auto stored = DBProtectPassword(record.szPassword);
    if (!stored) {
        LogWithPath("KeepRecords: the password cannot be protected and is not kept for: ",
                    record.szSourceFile, LOG_ERROR);
        // An empty password is stored in its place, so the record itself is still kept.
        stored.emplace();
    }
    w.Text(*stored);
    w.U32(static_cast<std::uint32_t>(record.pDestFiles.size()));
    for (const auto& node : record.pDestFiles) {
        w.Text(node.szDestFile);
    }
}

// The whole content with its checksum: the header, the note and the records.
std::vector<std::byte> Content(std::span<const std::vector<std::byte>> records,
                               const std::optional<KeptStopNote>& note) {
    Writer w;
    w.Bytes(kMagic);
    w.U32(kVersion);
    // A placeholder at offset 8, patched once the size is known. The length counts every byte
    // before the checksum, header included: with no note and no records it is 24, and the frame is
    // 32 bytes.
    const std::size_t lengthAt = w.out.size();
    w.U64(0);  // the length, filled in below
    w.U32(static_cast<std::uint32_t>(records.size()));
    w.U32(note ? 1 : 0);
    if (note) {
        w.U64(static_cast<std::uint64_t>(note->gapStartUtcMs));
        // The cause is cut to KEPT_STOP_CAUSE_MAX bytes of UTF-8 before conversion, so it yields
        // at most that many UTF-16 units.
        w.Text(platform::Utf8ToUtf16(note->cause.substr(0, KEPT_STOP_CAUSE_MAX)));
    }
    for (const auto& record : records) {
        w.Bytes(record);
    }
    const std::uint64_t length = w.out.size();
    for (std::size_t i = 0; i < 8; ++i) {
        w.out[lengthAt + i] = static_cast<std::byte>((length >> (8 * i)) & 0xFF);
    }
    // The checksum covers everything before it, magic and length included.
    w.U64(Checksum(w.out));
    return std::move(w.out);
}

// Writes from offset 0 without truncating, so zeros or older bytes may follow the new frame;
// readers rely on the stored length to ignore them.
bool WriteInPlace(platform::ReservedFile& file, std::span<const std::byte> content,
                  const char* what) {
    if (file.WriteAt(0, content) && file.Sync()) {
        return true;
    }
    LogMessage(static_cast<std::uint32_t>(file.error().value()), what, LOG_ERROR);
    return false;
}

// The file's bytes, up to `limit` of them; nullopt when it cannot be read.
std::optional<std::vector<std::byte>> ReadBytes(std::u16string_view path, std::uint64_t limit) {
    platform::SharedReadFile file;
    if (!file.Open(path)) {
        return std::nullopt;
    }
    std::vector<std::byte> bytes;
    std::array<std::byte, 64 * 1024> chunk{};
    while (bytes.size() < limit) {
        const auto got = file.Read(chunk);
        if (!got) {
            return std::nullopt;
        }
        if (*got == 0) {
            break;
        }
        const auto take =
            static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(*got, limit - bytes.size()));
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + take);
    }
    return bytes;
}

// Zero when there are fewer than 8 bytes or the magic differs; callers treat 0 as an unknown
// version.
std::uint32_t VersionOf(std::span<const std::byte> bytes) {
    Reader r(bytes.size() >= 8 ? bytes.subspan(4, 4) : bytes.first(0));
    std::uint32_t version = 0;
    const bool magic = bytes.size() >= 8 && std::memcmp(bytes.data(), kMagic.data(), 4) == 0;
    return magic && r.U32(version) ? version : 0;
}

// Reads the records of a checked content, leaving out what fails the
// checks of a captured record; false when the content is malformed.
bool ReadRecords(Reader& r, std::uint32_t count, KeptRecords& kept) {
    // A truncated field returns false. A text that is too long only drops its record or result,
    // and reading goes on, so the stream stays aligned with the next record.
    for (std::uint32_t i = 0; i < count; ++i) {
        auto record = std::make_unique<SourceFileRecord>();
        std::uint64_t ticks = 0;
        std::u16string stored;
        std::uint32_t results = 0;
        if (!r.U64(ticks) || !r.Text(record->szSourceFile) || !r.Text(stored) || !r.U32(results)) {
            return false;
        }
        record->stCaptureTime = platform::TicksToLocalDateTime(ticks);
        std::size_t leftOut = 0;
        for (std::uint32_t j = 0; j < results; ++j) {
            DestinationFileNode node;
            if (!r.Text(node.szDestFile)) {
                return false;
            }
            // A result path that is too long is dropped and only counted, for the log line below.
            if (RecordTextFits(node.szDestFile)) {
                record->pDestFiles.push_back(std::move(node));
            } else {
                ++leftOut;
            }
        }
        // When unprotecting fails the password stays empty, and the record is still kept if its
        // texts fit.
        if (auto password = DBUnprotectPassword(stored)) {
            record->szPassword = std::move(*password);
        } else {
            LogWithPath("ReadKeptRecords: the password cannot be unprotected and is lost for: ",
                        record->szSourceFile, LOG_ERROR);
        }
        if (!RecordTextFits(record->szSourceFile) || !RecordTextFits(record->szPassword)) {
            LogWithPath(
                "ReadKeptRecords: a kept record is refused, its source file or password is longer "
                "than 2047 characters: ",
                std::u16string_view(record->szSourceFile).substr(0, RECORD_TEXT_MAX), LOG_ERROR);
            // All fields of this record are consumed by now, so skipping it leaves the reader at
            // the next record.
            continue;
        }
        if (leftOut > 0) {
            LogWithPath(("ReadKeptRecords: " + std::to_string(leftOut) +
                         " result paths longer than 2047 characters are left out of: ")
                            .c_str(),
                        record->szSourceFile, LOG_ERROR);
        }
        kept.records.push_back(std::move(record));
    }
    return true;
}

}  // namespace

std::u16string KeptRecordsPath(std::u16string_view registerPath) {
    return std::u16string(registerPath) + u".pending";
}

// Example: 10 records holding 500 units take 24 + 8 + 16 + 512 + 10240 + 3000 = 13800 bytes. The
// 512 covers the cause at two bytes a unit, and 8 + 16 covers the checksum, the gap start and the
// cause length.
std::uint64_t KeptRecordsRoomFor(std::size_t records, std::size_t textUnits) {
    // A record's fixed fields and a protected password's own bytes, then two
    // bytes a unit, and as much again for a password grown by its protection.
    constexpr std::uint64_t kPerRecord = 1024;
    return kHeaderSize + 8 + 16 + 2 * KEPT_STOP_CAUSE_MAX + kPerRecord * records + 6 * textUnits;
}

bool ReserveKeptRecords(std::u16string_view path, std::uint64_t bytes) {
    // A file of an earlier version is grown once it has been cleared. Looked
    // at before the file is opened for writing, which would keep it shut.
    if (const auto head = ReadBytes(path, 8);
        head && !head->empty() && VersionOf(*head) != kVersion) {
        return false;
    }
    platform::ReservedFile file;
    if (!file.Open(path)) {
        return false;
    }
    const auto size = file.Size();
    // A new or empty file first gets a valid empty frame, so it never holds zeros alone. A size
    // that cannot be read fails.
    if (!size || (*size == 0 && !file.WriteAt(0, Content({}, std::nullopt)))) {
        return false;
    }
    return file.Extend(bytes) && file.Sync();
}

std::optional<std::size_t> KeepRecords(
    std::u16string_view path, const std::vector<std::unique_ptr<SourceFileRecord>>& records,
    const std::optional<KeptStopNote>& note) {
    std::vector<std::vector<std::byte>> encoded;
    encoded.reserve(records.size());
    for (const auto& record : records) {
        Writer w;
        EncodeRecord(w, *record);
        encoded.push_back(std::move(w.out));
    }
    // The frame with the note and no records: header, note and checksum, the least any write
    // needs.
    const std::uint64_t bare = Content({}, note).size();
    const std::uint64_t whole =
        std::accumulate(encoded.begin(), encoded.end(), bare,
                        [](std::uint64_t sum, const auto& record) { return sum + record.size(); });

    platform::ReservedFile file;
    if (!file.Open(path)) {
        LogMessage(static_cast<std::uint32_t>(file.error().value()),
                   "KeepRecords: the file could not be opened.", LOG_ERROR);
        return std::nullopt;
    }
    auto room = file.Size().value_or(0);
    if (room < whole) {
        // The result is not checked; the size read again afterwards is what decides how many
        // records fit.
        file.Extend(whole);  // as far as the disk allows
        room = file.Size().value_or(0);
    }
    // The first records that fit the room, behind the note.
    std::size_t fit = 0;
    // Example: with room 100, bare 40 and records of 30, 20 and 15 bytes, used runs 70 and 90,
    // then 105 exceeds the room, so fit is 2.
    for (std::uint64_t used = bare; fit < encoded.size(); ++fit) {
        used += encoded[fit].size();
        if (used > room) {
            break;
        }
    }
    // When even the bare frame does not fit, fit is already 0 and nothing is written.
    if (bare > room) {
        LogMessage(static_cast<std::uint32_t>(file.error().value()),
                   "KeepRecords: the file has no room left.", LOG_ERROR);
        return std::nullopt;
    }
    const auto content = Content(std::span(encoded).first(fit), note);
    if (!WriteInPlace(file, content, "KeepRecords: the file could not be written.")) {
        return std::nullopt;
    }
    return fit;
}

KeptRecordsRead ReadKeptRecords(std::u16string_view path, KeptRecords& kept) {
    // Cleared first, so that on None or Damaged the caller sees no partial records.
    kept = KeptRecords{};
    std::error_code error;
    // An error while checking counts as present, and the reads below then report Damaged.
    if (!std::filesystem::exists(FsPath(path), error) && !error) {
        return KeptRecordsRead::None;
    }
    const auto damaged = [&] {
        kept = KeptRecords{};
        LogWithPath("ReadKeptRecords: the kept records cannot be read: ", path, LOG_ERROR);
        return KeptRecordsRead::Damaged;
    };
    const auto header = ReadBytes(path, kHeaderSize);
    if (!header || header->empty()) {
        // A file that cannot be opened is Damaged; a zero-length file is None.
        return header ? KeptRecordsRead::None : damaged();  // an empty file keeps nothing
    }
    const std::uint32_t version = VersionOf(*header);
    std::uint64_t length = 0;
    if (version == kVersion) {
        // The length sits at offset 8, after the magic and version; a length shorter than the
        // header is damage.
        Reader r(std::span<const std::byte>(*header).subspan(8));
        if (!r.U64(length) || length < kHeaderSize) {
            return damaged();
        }
    } else if (version != kVersionWholeFile) {
        return damaged();
    }
    const auto bytes = ReadBytes(
        path, version == kVersion ? length + 8 : std::numeric_limits<std::uint64_t>::max());
    if (!bytes || bytes->size() < (version == kVersion ? length + 8 : 4 + 4 + 4 + 8)) {
        return damaged();
    }
    const std::size_t contentSize =
        version == kVersion ? static_cast<std::size_t>(length) : bytes->size() - 8;
    const std::span<const std::byte> content(bytes->data(), contentSize);
    Reader tail(std::span<const std::byte>(*bytes).subspan(contentSize, 8));
    std::uint64_t sum = 0;
    if (!tail.U64(sum) || sum != Checksum(content)) {
        return damaged();
    }
    // Skips magic, version and length (16 bytes) in version 2, or magic and version (8) in version
    // 1. Version 1 has no note flag, so hasNote stays 0.
    Reader r(content.subspan(version == kVersion ? 16 : 8));
    std::uint32_t count = 0;
    std::uint32_t hasNote = 0;
    if (!r.U32(count) || (version == kVersion && !r.U32(hasNote)) || hasNote > 1) {
        return damaged();
    }
    if (hasNote == 1) {
        std::uint64_t start = 0;
        std::u16string cause;
        if (!r.U64(start) || !r.Text(cause)) {
            return damaged();
        }
        kept.note = KeptStopNote{static_cast<std::int64_t>(start), platform::Utf16ToUtf8(cause)};
    }
    // The records must use up the content exactly; bytes left over within the length mean damage.
    if (!ReadRecords(r, count, kept) || !r.AtEnd()) {
        return damaged();
    }
    // A cleared file, with no records and no note, reads as None, not Read.
    return kept.records.empty() && !kept.note ? KeptRecordsRead::None : KeptRecordsRead::Read;
}

// Writes an empty frame of length 24 at offset 0; whatever follows it is ignored by
// ReadKeptRecords, and the file's size is left as it was.
bool ClearKeptRecords(std::u16string_view path) {
    platform::ReservedFile file;
    return file.Open(path) && WriteInPlace(file, Content({}, std::nullopt),
                                           "ClearKeptRecords: the file could not be written.");
}

// Tries "<path>.damaged-1" up to "-100000", skipping names already taken. The first error from
// exists or rename ends the attempt.
std::optional<std::u16string> SetAsideKeptRecords(std::u16string_view path) {
    std::error_code error;
    for (int n = 1; n <= 100'000; ++n) {
        const std::u16string aside =
            std::u16string(path) + u".damaged-" + platform::Utf8ToUtf16(std::to_string(n));
        const bool taken = std::filesystem::exists(FsPath(aside), error);
        if (error) {
            break;
        }
        if (taken) {
            continue;
        }
        std::filesystem::rename(FsPath(path), FsPath(aside), error);
        if (!error) {
            LogWithPath("SetAsideKeptRecords: moved to ", aside, LOG_ERROR);
            return aside;
        }
        break;
    }
    LogWithPath("SetAsideKeptRecords: cannot move aside ", path, LOG_ERROR);
    return std::nullopt;
}
