/*
 * Turns the AllowedClients setting into network and mask pairs and tests a peer's IPv4 address
 * against them. ParseAllowedClients splits the text into entries, ParseEntry reads each dotted
 * address with an optional /prefix, and IsClientAllowed matches a host-order address against every
 * pair. IsClientAllowedByConfig reads the setting at each call and falls back to the loopback
 * network when it is missing, malformed or empty. A malformed value is also reported to the
 * operator, once for each distinct text.
 */
#include "access/allowed_clients.h"

#include "common/config/config.h"
#include "common/log/log.h"
#include "common/log/operator_events.h"
#include "platform/text.h"

#include <mutex>

#include <string>

namespace {

// Takes one to three decimal digits only, with no sign or spaces, so the value cannot overflow (at
// most 999) before it is checked against max; "256" with max 255 gives nullopt.
std::optional<std::uint32_t> ParseNumber(std::u16string_view text, std::uint32_t max) {
    if (text.empty() || text.size() > 3) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (const char16_t c : text) {
        if (c < u'0' || c > u'9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint32_t>(c - u'0');
    }
    return value <= max ? std::optional(value) : std::nullopt;
}

std::optional<ClientNetwork> ParseEntry(std::u16string_view entry) {
    // Without a slash the entry names one host (/32).
    std::uint32_t prefix = 32;
    if (const auto slash = entry.find(u'/'); slash != std::u16string_view::npos) {
        const auto bits = ParseNumber(entry.substr(slash + 1), 32);
        if (!bits) {
            return std::nullopt;
        }
        prefix = *bits;
        entry = entry.substr(0, slash);
    }
    std::uint32_t address = 0;
    for (int part = 0; part < 4; ++part) {
        const auto dot = entry.find(u'.');
        // The first three octets must each be followed by a dot and the fourth must not: "1.2.3"
        // fails at the fourth part, "1.2.3.4.5" fails because a dot follows the fourth, and
        // "1..2.3" fails on the empty octet.
        if ((part < 3) == (dot == std::u16string_view::npos)) {
            return std::nullopt;
        }
        const auto octet = ParseNumber(entry.substr(0, dot), 255);
        if (!octet) {
            return std::nullopt;
        }
        address = (address << 8) | *octet;
        entry = part < 3 ? entry.substr(dot + 1) : std::u16string_view();
    }
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return ClientNetwork{address & mask, mask};
}

const std::vector<ClientNetwork> kLoopbackOnly = {{0x7F000000u, 0xFF000000u}};

}  // namespace

// Runs of separators give empty entries, which are skipped; text with no entries gives an empty
// list, not nullopt, and the caller handles that case itself.
std::optional<std::vector<ClientNetwork>> ParseAllowedClients(std::u16string_view text) {
    std::vector<ClientNetwork> networks;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find_first_of(u",; \t", start);
        // When no separator follows, npos as the count takes the rest of the text.
        const auto entry = text.substr(start, end == std::u16string_view::npos ? end : end - start);
        if (!entry.empty()) {
            const auto network = ParseEntry(entry);
            if (!network) {
                return std::nullopt;
            }
            networks.push_back(*network);
        }
        if (end == std::u16string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return networks;
}

bool IsClientAllowed(const std::vector<ClientNetwork>& networks,
                     const std::array<std::uint8_t, 4>& address) {
    // Built most significant octet first, the same order ParseEntry uses, so a network's address
    // and mask compare directly.
    const std::uint32_t value = (std::uint32_t{address[0]} << 24) |
                                (std::uint32_t{address[1]} << 16) |
                                (std::uint32_t{address[2]} << 8) | address[3];
    for (const auto& network : networks) {
        if ((value & network.mask) == network.address) {
            return true;
        }
    }
    return false;
}

namespace {

// The operator hears of a malformed value once, not at every connection.
void ReportMalformedOnce(const std::u16string& text) {
    // Only the last reported text is kept, so a value that changes between two malformed texts is
    // reported at each change; the report itself is made outside the lock.
    static std::mutex lock;
    static std::u16string reported;
    {
        std::lock_guard guard(lock);
        if (reported == text) {
            return;
        }
        reported = text;
    }
    ReportOperatorEvent(OperatorEvent::AllowedClientsMalformed,
                        "AllowedClients is not a list of IPv4 addresses and networks; only "
                        "loopback clients are admitted: " +
                            platform::Utf16ToUtf8(text));
}

}  // namespace

bool IsClientAllowedByConfig(const std::array<std::uint8_t, 4>& address) {
    // Read again at every connection, so a changed setting is applied to the next connection.
    const auto text = ReadRegText(CONFIG_ALLOWED_CLIENTS);
    if (!text) {
        return IsClientAllowed(kLoopbackOnly, address);
    }
    const auto networks = ParseAllowedClients(*text);
    if (!networks) {
        LogMessageW((u"AddConnect: AllowedClients is not a list of IPv4 addresses and networks; "
                     u"admitting loopback clients only: " +
                     *text)
                        .c_str(),
                    LOG_ERROR);
        ReportMalformedOnce(*text);
        return IsClientAllowed(kLoopbackOnly, address);
    }
    if (networks->empty()) {
        // An empty list refusing everyone, this host too, is never meant.
        LogMessage(0, "AddConnect: AllowedClients is empty; admitting loopback clients only.",
                   LOG_ERROR);
        return IsClientAllowed(kLoopbackOnly, address);
    }
    return IsClientAllowed(*networks, address);
}
