#include "platform/data_protection.h"

#include <windows.h>
#include <dpapi.h>

namespace platform {
namespace {

using Transform = BOOL(WINAPI*)(DATA_BLOB*, LPCWSTR*, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*,
                                DWORD, DATA_BLOB*);

std::optional<std::vector<std::byte>> Blob(std::span<const std::byte> in, bool protect) {
    DATA_BLOB input{static_cast<DWORD>(in.size()),
                    reinterpret_cast<BYTE*>(const_cast<std::byte*>(in.data()))};
    DATA_BLOB output{};
    const BOOL ok = protect ? CryptProtectData(&input, nullptr, nullptr, nullptr, nullptr,
                                               CRYPTPROTECT_UI_FORBIDDEN, &output)
                            : CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr,
                                                 CRYPTPROTECT_UI_FORBIDDEN, &output);
    if (!ok) {
        return std::nullopt;
    }
    const auto* first = reinterpret_cast<const std::byte*>(output.pbData);
    std::vector<std::byte> result(first, first + output.cbData);
    SecureZeroMemory(output.pbData, output.cbData);
    LocalFree(output.pbData);
    return result;
}

// A protected blob opens with its format version (1) and the provider's
// 16-byte identifier, and carries at least a key block and a signature. The
// identifier is not compared: Wine's provider writes one of its own.
bool LooksProtected(std::span<const std::byte> bytes) {
    static constexpr unsigned char kVersion[] = {0x01, 0x00, 0x00, 0x00};
    if (bytes.size() < 36) {
        return false;
    }
    for (std::size_t i = 0; i < sizeof(kVersion); ++i) {
        if (std::to_integer<unsigned char>(bytes[i]) != kVersion[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

Protection ProtectData(std::span<const std::byte> plain) {
    Protection protection;
    protection.bytes = Blob(plain, true);
    return protection;
}

Unprotected UnprotectData(std::span<const std::byte> bytes) {
    if (!LooksProtected(bytes)) {
        return {};
    }
    auto plain = Blob(bytes, false);
    Unprotected result;
    result.outcome = plain ? Unprotection::Opened : Unprotection::CannotOpen;
    if (plain) {
        result.plain = std::move(*plain);
    }
    return result;
}

ProtectionKeyCheck CheckProtectionKey() {
    ProtectionKeyCheck check;  // the system keeps the key of the service's account
    check.current.current = true;
    check.current.state = KeyFileState::Ready;
    return check;
}

ProtectedValueForm ProtectedForm() {
    return {};
}

std::string KeyIdOfValue(std::span<const std::byte>) {
    return {};
}

}  // namespace platform
