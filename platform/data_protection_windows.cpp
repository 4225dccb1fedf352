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

}  // namespace

bool LooksProtected(std::span<const std::byte> bytes) {
    // A protected blob opens with its format version (1) and the provider's
    // 16-byte identifier, and carries at least a key block and a signature.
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

ProtectionKeyCheck CheckProtectionKey() {
    return {};  // the system keeps the key of the service's account
}

std::optional<std::vector<std::byte>> ProtectData(std::span<const std::byte> plain) {
    return Blob(plain, true);
}

std::optional<std::vector<std::byte>> UnprotectData(std::span<const std::byte> protectedBytes) {
    return Blob(protectedBytes, false);
}

}  // namespace platform
