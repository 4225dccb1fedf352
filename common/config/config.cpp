/*
 * Reads and writes the service's typed settings through ReadConfigValue and WriteConfigValue, and
 * checks the stored configuration against the CONFIG_VALUES table. The typed readers copy raw
 * bytes into fixed-size variables or char16_t buffers, so a value's length, not its stored type,
 * decides whether a read succeeds. CheckConfiguration hands a listing of every store entry to
 * ConfigCheck, which builds at most one finding per entry: unreadable lines, unknown names with a
 * near-miss suggestion from an edit distance, duplicates, sizes beyond the reader's buffer, type
 * mismatches, and out-of-range numbers re-read through the reader the service uses.
 */
#include "common/config/config.h"

#include "common/config/config_store.h"
#include "platform/text.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// Reads into a local buffer of exactly sizeof(T) bytes, so ReadConfigValue refuses any data longer
// than T; on refusal *value is left as it was, and shorter data leaves the remaining bytes as the
// caller set them.
template <typename T>
bool ReadFixed(std::u16string_view valueName, T* value) {
    std::byte data[sizeof(T)];
    std::size_t size = 0;
    if (!ReadConfigValue(valueName, data, size)) {
        return false;
    }
    // Data shorter than the variable fills its low-order bytes only.
    std::memcpy(value, data, size);
    return true;
}

// Stores all sizeof(T) bytes of the value in memory order under the given type code;
// WriteRegClearDay names uint32_t, so 1 is written as 4 bytes.
template <typename T>
bool WriteFixed(std::u16string_view valueName, ConfigType type, T value) {
    std::byte data[sizeof(T)];
    std::memcpy(data, &value, sizeof(T));
    return WriteConfigValue(valueName, type, data);
}

// The most bytes a reader takes of a value of this type.
std::size_t ReaderCapacity(ConfigType type) {
    // Any code outside the three enumerators falls through to the string capacity:
    // CONFIG_PATH_CAPACITY units of 2 bytes, 4096 bytes, terminator included.
    switch (type) {
        case ConfigType::Dword:
            return sizeof(std::uint32_t);
        case ConfigType::Qword:
            return sizeof(std::uint64_t);
        case ConfigType::String:
            break;
    }
    return CONFIG_PATH_CAPACITY * sizeof(char16_t);
}

// Names a type code for findings; a code outside the enumeration, say 3, reads "of type 3".
std::string TypeName(ConfigType type) {
    switch (type) {
        case ConfigType::String:
            return "a string (sz)";
        case ConfigType::Dword:
            return "a dword";
        case ConfigType::Qword:
            return "a qword";
    }
    return "of type " + std::to_string(static_cast<std::uint32_t>(type));
}

// Exact lookup in CONFIG_VALUES ignoring ASCII case, the same rule the store uses for names; null
// for a name the table lacks.
const ConfigValue* KnownValue(std::u16string_view name) {
    for (const ConfigValue& value : CONFIG_VALUES) {
        if (platform::EqualsIgnoreAsciiCase(value.name, name)) {
            return &value;
        }
    }
    return nullptr;
}

// Lowers ASCII A to Z only, so Distance counts "LOGLEVEL" and "LogLevel" as equal while other
// letters compare as stored.
char16_t Fold(char16_t c) {
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

// Edits (insertions, deletions, replacements) from a to b, ASCII case aside.
std::size_t Distance(std::u16string_view a, std::u16string_view b) {
    // One row of the Levenshtein table: row[j] holds the distance from the first i characters of a
    // to the first j of b. Example: "LogLevl" to "LogLevel" ends at 1, one insertion.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                               diagonal + (Fold(a[i - 1]) == Fold(b[j - 1]) ? 0 : 1)});
            // The old row[j] is saved before the update because the next column needs it as its
            // diagonal.
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The known value a misspelt name most likely means; null when none is close.
const ConfigValue* MeantValue(std::u16string_view name) {
    const ConfigValue* best = nullptr;
    std::size_t bestDistance = 0;
    for (const ConfigValue& value : CONFIG_VALUES) {
        const std::size_t distance = Distance(name, value.name);
        // The cutoff grows one edit per eight characters: NetworkPort (11) allows 2,
        // DatabaseClearMaxRemovedPercent (30) allows 4. Only a strictly smaller distance replaces
        // best, so on a tie the earlier table entry wins.
        if (distance <= 1 + value.name.size() / 8 && (best == nullptr || distance < bestDistance)) {
            best = &value;
            bestDistance = distance;
        }
    }
    return best;
}

// A line quoted in a finding, cut to keep the log line short.
std::string Quoted(std::string_view text) {
    // Cuts at 60 bytes of the UTF-8 line and marks the cut with an ellipsis inside the closing
    // quote.
    constexpr std::size_t kLongest = 60;
    return "\"" + std::string(text.substr(0, kLongest)) + (text.size() > kLongest ? "...\"" : "\"");
}

// Works on one snapshot of the store taken in the constructor, so every finding and every Source
// lookup sees the same entries.
class ConfigCheck {
  public:
    explicit ConfigCheck(ConfigListing listing) : listing_(std::move(listing)) {}

    std::vector<std::string> Findings() const {
        std::vector<std::string> findings;
        // A store that cannot be opened yields this single finding and no per-entry checks.
        if (!listing_.opened) {
            findings.push_back(listing_.store + ": " + listing_.problem +
                               "; every value keeps its default.");
            return findings;
        }
        // Entries with nothing wrong give an empty finding and are left out; a registry value has
        // no text, so no quoted line is added.
        for (const ConfigEntry& entry : listing_.entries) {
            std::string finding = Finding(entry);
            if (!finding.empty()) {
                findings.push_back(listing_.store + ", " + entry.label +
                                   (entry.text.empty() ? "" : " (" + Quoted(entry.text) + ")") +
                                   ": " + finding);
            }
        }
        return findings;
    }

  private:
    // The entry a name is read from: the last readable one.
    const ConfigEntry* Source(std::u16string_view name) const {
        // Keeps overwriting, so the result is the last readable entry of the name in store order,
        // matching the store's rule that the later definition is read; unreadable entries never
        // count.
        const ConfigEntry* source = nullptr;
        for (const ConfigEntry& entry : listing_.entries) {
            if (entry.readable && platform::EqualsIgnoreAsciiCase(entry.name, name)) {
                source = &entry;
            }
        }
        return source;
    }

    // What the service uses for a value that `entry` does not give it.
    std::string Outcome(const ConfigValue& value, const ConfigEntry& entry) const {
        const std::string name = platform::Utf16ToUtf8(value.name);
        const ConfigEntry* source = Source(value.name);
        // Another readable entry of the name only supplies the value if it fits the reader's
        // buffer; one that is too large counts as missing, like this one.
        if (source != nullptr && source != &entry && source->size <= ReaderCapacity(value.type)) {
            return name + " is taken from " + source->label + ".";
        }
        // The unreadable text applies only when this entry itself carries the value's name; for a
        // value suggested for a misspelt name, the service sees that value as missing.
        if (!value.unreadable.empty() && platform::EqualsIgnoreAsciiCase(entry.name, value.name)) {
            return "While " + name + " is set and cannot be read, " +
                   std::string(value.unreadable) + ".";
        }
        return name + " keeps its default: " + std::string(value.fallback) + ".";
    }

    std::string Suggestion(const ConfigEntry& entry) const {
        // The result starts with a space so it can follow a finding; Finding strips that space
        // when the suggestion stands alone.
        const ConfigValue* meant = MeantValue(entry.name);
        return meant == nullptr ? std::string()
                                : " Did you mean " + platform::Utf16ToUtf8(meant->name) + "? " +
                                      Outcome(*meant, entry);
    }

    std::string Finding(const ConfigEntry& entry) const {
        const ConfigValue* known = KnownValue(entry.name);
        const std::string name = platform::Utf16ToUtf8(entry.name);
        // An unreadable entry carries the name the store guessed from its line, so it may still
        // match a known value.
        if (!entry.readable) {
            std::string finding = "cannot be read: " + entry.problem + ". ";
            if (known != nullptr) {
                return finding + Outcome(*known, entry);
            }
            const std::string suggestion = Suggestion(entry);
            return finding + (suggestion.empty() ? "It is ignored." : suggestion.substr(1));
        }
        if (known == nullptr) {
            return "unknown value name \"" + name + "\"; it is ignored." + Suggestion(entry);
        }
        // The entry is readable here, so Source finds at least the entry itself and is never null;
        // any other result is a later entry of the same name that overrides this one.
        if (const ConfigEntry* source = Source(entry.name); source != &entry) {
            return name + " is set again on " + source->label + ", which is the one read.";
        }
        // Larger than the reader's buffer means ReadConfigValue refuses it. For a string the
        // 4096-byte limit includes the 2-byte terminator: 2047 characters fit, 2048 do not.
        if (entry.size > ReaderCapacity(known->type)) {
            std::string what =
                "is " + TypeName(entry.type) + " where " + TypeName(known->type) + " is expected";
            if (entry.type == known->type) {
                what = known->type == ConfigType::String
                           ? "is longer than " + std::to_string(CONFIG_PATH_CAPACITY - 1) +
                                 " characters"
                           : "holds more bytes than its reader takes";
            }
            return name + " " + what + ", so it counts as missing. " + Outcome(*known, entry);
        }
        // A mismatched type that fits is still read, since no reader compares the stored type; a
        // dword under a string name comes back as two UTF-16 units.
        if (entry.type != known->type) {
            return name + " is " + TypeName(entry.type) + " where " + TypeName(known->type) +
                   " is expected: its bytes are read as they stand, not as the value written.";
        }
        // Reached only for the entry the service reads, of the expected type and a size that fits.
        return RangeFinding(*known);
    }

    // A number the service reads but cannot use as it stands.
    static std::string RangeFinding(const ConfigValue& value) {
        // Reads through the same ReadFixed the service uses rather than from the entry, so the
        // number checked is the one the service sees; string and qword values yield no finding
        // here.
        std::uint32_t number = 0;
        if (value.type != ConfigType::Dword || !ReadFixed(value.name, &number)) {
            return {};
        }
        const std::string name = platform::Utf16ToUtf8(value.name);
        if (value.name == CONFIG_DATABASE_CLEAR_TIME) {
            return ClearTimeFinding(number);
        }
        // With the table's defaults of 0 and UINT32_MAX, every dword without its own range passes.
        if (number >= value.least && number <= value.most) {
            return {};
        }
        return name + " is " + std::to_string(number) + ", outside its range " +
               std::to_string(value.least) + " to " + std::to_string(value.most) + ": " +
               std::string(value.outside) + ".";
    }

    // DatabaseClearTime holds the hour in bits 8-15 and the minute in bits
    // 0-7; the schedule compares them with the clock's as they stand.
    static std::string ClearTimeFinding(std::uint32_t time) {
        // Example: 0x0917 gives hour 9 and minute 23 and passes; 0x1800 gives hour 24 and is
        // reported; 0x10917 passes both field tests but fails time <= 0xFFFF.
        const std::uint32_t hour = (time >> 8) & 0xFF;
        const std::uint32_t minute = time & 0xFF;
        if (hour <= 23 && minute <= 59 && time <= 0xFFFF) {
            return {};
        }
        char text[40];
        std::snprintf(text, sizeof text, "0x%04" PRIX32, time);
        std::string finding = "DatabaseClearTime is " + std::string(text) +
                              ", not a time of day (hour 0 to 23 in bits 8-15, minute 0 to 59 "
                              "in bits 0-7, nothing above): ";
        // Tested in this order, so a value with both hour and minute out of range reports only the
        // hour's effect.
        if (hour > 23) {
            return finding + "the scheduled check never runs.";
        }
        if (minute > 59) {
            return finding + "the scheduled check waits for the next hour.";
        }
        return finding + "the bits above 15 are ignored.";
    }

    const ConfigListing listing_;
};

}  // namespace

// Listing the entries opens the store, which creates it when missing, so even a check can write
// the store.
std::vector<std::string> CheckConfiguration() {
    return ConfigCheck(ListConfigEntries()).Findings();
}

// Counts unreadable entries too, unlike ReadConfigValue, so a line that fails to parse still makes
// the value set.
bool ConfigValueSet(std::u16string_view valueName) {
    const ConfigListing listing = ListConfigEntries();
    return std::any_of(listing.entries.begin(), listing.entries.end(),
                       [&](const ConfigEntry& entry) {
                           return platform::EqualsIgnoreAsciiCase(entry.name, valueName);
                       });
}

bool ReadRegString(std::u16string_view valueName, std::span<char16_t> buffer) {
    // An empty span leaves no room for a terminator, so it fails before any read.
    if (buffer.empty()) {
        return false;
    }
    std::size_t size = 0;
    // The whole span is offered as bytes, so up to buffer.size()*2 bytes are accepted; size comes
    // back in bytes and an odd final byte is not counted as a unit.
    if (!ReadConfigValue(valueName, std::as_writable_bytes(buffer), size)) {
        return false;
    }
    const std::size_t units = size / sizeof(char16_t);
    // Data that already holds a terminator is kept as stored, including whatever follows that
    // terminator.
    for (std::size_t i = 0; i < units; ++i) {
        if (buffer[i] == u'\0') {
            return true;
        }
    }
    // Example: a 2048-unit buffer given 4096 bytes with no terminator has units 2048 and fails;
    // 4094 bytes give 2047 units and the terminator lands in the last slot.
    if (units >= buffer.size()) {
        return false;  // no room left for the terminator
    }
    buffer[units] = u'\0';
    return true;
}

std::optional<std::u16string> ReadRegText(std::u16string_view valueName) {
    // Starts as CONFIG_PATH_CAPACITY NULs and is cut at the first NUL afterwards, so an embedded
    // terminator shortens the text.
    std::u16string text(CONFIG_PATH_CAPACITY, u'\0');
    if (!ReadRegString(valueName, text)) {
        return std::nullopt;
    }
    text.resize(platform::TerminatedLength(text.data(), text.size()));
    return text;
}

std::optional<std::u16string> ReadRegisterPath() {
    return ReadRegText(CONFIG_DATABASE_FILE_PATH);
}

bool ReadRegDword(std::u16string_view valueName, std::uint32_t* value) {
    return ReadFixed(valueName, value);
}

bool ReadRegClearLast(std::uint64_t* value) {
    return ReadFixed(CONFIG_DATABASE_CLEAR_LAST, value);
}

bool WriteRegString(std::u16string_view text, std::u16string_view valueName) {
    // The terminator is stored as part of the data, which is why a string's size counts it and
    // ReadRegString finds it within the units.
    std::vector<char16_t> data(text.begin(), text.end());
    data.push_back(u'\0');
    return WriteConfigValue(valueName, ConfigType::String,
                            std::as_bytes(std::span<const char16_t>(data)));
}

bool WriteRegClearDay() {
    return WriteFixed<std::uint32_t>(CONFIG_DATABASE_CLEAR_DAY, ConfigType::Dword, 1);
}

bool WriteRegClearLast(std::uint64_t value) {
    return WriteFixed(CONFIG_DATABASE_CLEAR_LAST, ConfigType::Qword, value);
}
