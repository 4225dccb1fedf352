#include "register/kept_records.h"

#include "common/log/log.h"
#include "platform/shared_read_file.h"
#include "platform/staged_file.h"
#include "platform/text.h"
#include "register/register_db.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

// "QRKR", the format's version, the record count, the records, then an
// FNV-1a 64 checksum of everything before it.
constexpr std::array<std::byte, 4> kMagic{std::byte{'Q'}, std::byte{'R'}, std::byte{'K'},
                                          std::byte{'R'}};
constexpr std::uint32_t kVersion = 1;
// A text longer than this is not a record's: the file is damaged.
constexpr std::uint32_t kTextMax = 16 * 1024;

std::uint64_t Checksum(std::span<const std::byte> bytes) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const std::byte b : bytes) {
        hash ^= std::to_integer<std::uint64_t>(b);
        hash *= 1099511628211ull;
    }
    return hash;
}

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
            out.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xFF));
        }
    }
};

class Reader {
  public:
    explicit Reader(std::span<const std::byte> bytes) : in_(bytes) {}
    bool U32(std::uint32_t& v) { return Fixed(v); }
    bool U64(std::uint64_t& v) { return Fixed(v); }
    bool Text(std::u16string& text) {
        std::uint32_t size = 0;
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

  private:
    template <typename T>
    bool Fixed(T& v) {
        if (in_.size() - at_ < sizeof(T)) {
            return false;
        }
        v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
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

}  // namespace

std::u16string KeptRecordsPath(std::u16string_view registerPath) {
    return std::u16string(registerPath) + u".pending";
}

bool KeepRecords(std::u16string_view path,
                 const std::vector<std::unique_ptr<SourceFileRecord>>& records) {
    Writer w;
    w.Bytes(kMagic);
    w.U32(kVersion);
    w.U32(static_cast<std::uint32_t>(records.size()));
    for (const auto& record : records) {
        w.U64(platform::LocalDateTimeToTicks(record->stCaptureTime));
        w.Text(record->szSourceFile);
        auto stored = DBProtectPassword(record->szPassword);
        if (!stored) {
            LogWithPath("KeepRecords: the password cannot be protected and is not kept for: ",
                        record->szSourceFile, LOG_ERROR);
            stored.emplace();
        }
        w.Text(*stored);
        w.U32(static_cast<std::uint32_t>(record->pDestFiles.size()));
        for (const auto& node : record->pDestFiles) {
            w.Text(node.szDestFile);
        }
    }
    w.U64(Checksum(w.out));

    platform::StagedFile file;
    if (!file.Create(path) || !file.Write(w.out) ||
        file.Commit(true) != platform::StagedFileCommit::Done) {
        LogMessage(static_cast<std::uint32_t>(file.error().value()),
                   "KeepRecords: the file could not be written.", LOG_ERROR);
        return false;
    }
    return true;
}

KeptRecordsRead ReadKeptRecords(std::u16string_view path,
                                std::vector<std::unique_ptr<SourceFileRecord>>& records) {
    records.clear();
    std::error_code error;
    if (!std::filesystem::exists(FsPath(path), error) && !error) {
        return KeptRecordsRead::None;
    }
    platform::SharedReadFile file;
    std::vector<std::byte> bytes;
    if (file.Open(path)) {
        std::array<std::byte, 64 * 1024> chunk{};
        while (const auto got = file.Read(chunk)) {
            if (*got == 0) {
                break;
            }
            bytes.insert(bytes.end(), chunk.begin(),
                         chunk.begin() + static_cast<std::ptrdiff_t>(*got));
        }
    }
    const auto damaged = [&] {
        records.clear();
        LogWithPath("ReadKeptRecords: the kept records cannot be read: ", path, LOG_ERROR);
        return KeptRecordsRead::Damaged;
    };
    if (bytes.size() < kMagic.size() + 4 + 4 + 8 ||
        std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0) {
        return damaged();
    }
    const std::span<const std::byte> body(bytes.data(), bytes.size() - 8);
    Reader tail(std::span<const std::byte>(bytes).subspan(bytes.size() - 8));
    std::uint64_t sum = 0;
    if (!tail.U64(sum) || sum != Checksum(body)) {
        return damaged();
    }
    Reader r(body.subspan(kMagic.size()));
    std::uint32_t version = 0;
    std::uint32_t count = 0;
    if (!r.U32(version) || version != kVersion || !r.U32(count)) {
        return damaged();
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        auto record = std::make_unique<SourceFileRecord>();
        std::uint64_t ticks = 0;
        std::u16string stored;
        std::uint32_t results = 0;
        if (!r.U64(ticks) || !r.Text(record->szSourceFile) || !r.Text(stored) || !r.U32(results)) {
            return damaged();
        }
        record->stCaptureTime = platform::TicksToLocalDateTime(ticks);
        if (auto password = DBUnprotectPassword(stored)) {
            record->szPassword = std::move(*password);
        } else {
            LogWithPath("ReadKeptRecords: the password cannot be unprotected and is lost for: ",
                        record->szSourceFile, LOG_ERROR);
        }
        for (std::uint32_t j = 0; j < results; ++j) {
            DestinationFileNode node;
            if (!r.Text(node.szDestFile)) {
                return damaged();
            }
            record->pDestFiles.push_back(std::move(node));
        }
        records.push_back(std::move(record));
    }
    return r.AtEnd() ? KeptRecordsRead::Read : damaged();
}

bool RemoveKeptRecords(std::u16string_view path) {
    std::error_code error;
    std::filesystem::remove(FsPath(path), error);
    if (error) {
        LogWithPath("RemoveKeptRecords: cannot remove ", path, LOG_ERROR);
        return false;
    }
    return true;
}

void SetAsideKeptRecords(std::u16string_view path) {
    const std::u16string aside = std::u16string(path) + u".damaged";
    std::error_code error;
    std::filesystem::rename(FsPath(path), FsPath(aside), error);
    LogWithPath(
        error ? "SetAsideKeptRecords: cannot move aside " : "SetAsideKeptRecords: moved to ",
        error ? path : std::u16string_view(aside), LOG_ERROR);
}
