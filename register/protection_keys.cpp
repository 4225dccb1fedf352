/*
 * Turns the results of the platform's key-file checks into text for the log and for the operator.
 * KeyFileRefusalText gives the end of a sentence that names a file, and both LogKeyFiles and
 * DBCheckProtectionKey append it after the path. ReportMadeKey builds one text and sends it to
 * both the log and the operator. ReportMissingKey first counts, through CountPasswordsWithoutKey,
 * the stored passwords that no readable key opens, and that count decides how loudly a missing key
 * is reported.
 */
#include "register/protection_keys.h"

#include "common/log/log.h"
#include "common/log/operator_events.h"
#include "platform/base64.h"
#include "register/sqlite_toolbox.h"

#include <algorithm>
#include <sqlite3.h>
#include <system_error>
#include <vector>

namespace {

// The code is read as a system errno value and turned into the system's message through the
// generic category.
std::string ErrorText(int error) {
    return std::generic_category().message(error);
}

// The current flag picks the wording, so one set of log lines serves both the current key and the
// earlier keys kept in the ring.
const char* RoleOf(const platform::KeyFileCheck& file) {
    return file.current ? "the protection key" : "the kept protection key";
}

}  // namespace

std::string KeyFileRefusalText(const platform::KeyFileCheck& file) {
    using platform::KeyFileRefusal;
    switch (file.refusal) {
        case KeyFileRefusal::SymbolicLink:
            return "is a symbolic link (a key is read only from a file of the agent's own, never "
                   "through a link)";
        case KeyFileRefusal::NotAFile:
            return "is not a regular file";
        case KeyFileRefusal::OtherOwner:
            return "belongs to another account (uid " + std::to_string(file.owner) +
                   "), which can read it";
        case KeyFileRefusal::ReadableByOthers:
            return "can be read by others and cannot be made private (" + ErrorText(file.error) +
                   ")";
        case KeyFileRefusal::NotAKey:
            return "is not a key: it holds " + std::to_string(file.size) + " bytes";
        case KeyFileRefusal::Unreadable:
            return "cannot be read (" + ErrorText(file.error) + ")";
        case KeyFileRefusal::None:
            break;
    }
    // Reached for None, which names no refusal.
    return "cannot be used";
}

void LogKeyFiles(const char* routine, std::span<const platform::KeyFileCheck> files) {
    using platform::KeyFileState;
    for (const auto& file : files) {
        const char* path = file.path.c_str();
        switch (file.state) {
            case KeyFileState::Ready:
                LogFormat(LOG_INFO, 0, "%s: %s %s holds key %s%s", routine, RoleOf(file), path,
                          file.id.c_str(),
                          file.current ? "; passwords are protected under it." : ".");
                break;
            case KeyFileState::MadePrivate:
                LogFormat(LOG_ERROR, 0,
                          "%s: %s %s could be read by others; only its owner may read it now.",
                          routine, RoleOf(file), path);
                break;
            case KeyFileState::Missing:
                // A missing file with no error is not logged here, because nothing has failed yet;
                // ReportMissingKey handles that case.
                if (file.error != 0) {
                    LogFormat(LOG_ERROR, file.error,
                              "%s: the protection key %s is missing and a new one cannot be made "
                              "(%s); passwords cannot be stored until it can.",
                              routine, path, ErrorText(file.error).c_str());
                }
                break;
            case KeyFileState::Refused:
                // The file's error is passed as the line's code. The last clause says what is
                // lost: for the current key, storing any password; for a kept key, giving clients
                // the passwords it protected.
                LogFormat(LOG_ERROR, file.error, "%s: %s %s %s; it is not used, %s.", routine,
                          RoleOf(file), path, KeyFileRefusalText(file).c_str(),
                          file.current ? "and passwords cannot be stored"
                                       : "and the passwords it protected cannot be given to "
                                         "clients");
                break;
        }
    }
}

void ReportMadeKey(const char* routine, const platform::MadeProtectionKey& made) {
    std::string text = "A new protection key was made at " + made.path + " (key " + made.id +
                       "), as there was none; passwords are protected under it from now on. ";
    // earlierKeys picks the sentence. A count of 2 gives "The 2 earlier keys kept beside it still
    // open...", while 0 gives the fixed sentence that none is kept.
    text += made.earlierKeys > 0
                ? "The " + std::to_string(made.earlierKeys) +
                      " earlier keys kept beside it still open the passwords they protected. "
                : std::string("No earlier key is kept beside it. ");
    text +=
        "A password protected under a key that is gone is read again once that key's file "
        "is put back as " +
        made.path + "; the new key stays kept as " + made.path + "." + made.id + ".";
    // The same text goes to the log at LOG_ERROR and to the operator as an event.
    LogFormat(LOG_ERROR, 0, "%s: %s", routine, text.c_str());
    ReportOperatorEvent(OperatorEvent::ProtectionKeyMade, text);
}

namespace {

// The non-empty SF_Password values that no usable key of the ring opens; -1
// when they cannot be counted.
std::int64_t CountPasswordsWithoutKey(sqlite3* db, const platform::ProtectionKeyCheck& ring) {
    const auto form = platform::ProtectedForm();
    if (form.mark.empty()) {
        return 0;  // the system keeps the keys
    }
    std::vector<std::string> usable;
    // Only files that have an id and could be read count, meaning Ready or MadePrivate. A refused
    // or missing file opens nothing, so values that name its key count as having no key.
    auto take = [&](const platform::KeyFileCheck& file) {
        if (!file.id.empty() && (file.state == platform::KeyFileState::Ready ||
                                 file.state == platform::KeyFileState::MadePrivate)) {
            usable.push_back(file.id);
        }
    };
    take(ring.current);
    std::ranges::for_each(ring.earlier, take);

    // One pass: the heads of marked values (the mark and the key id, a whole
    // prefix of the text), '' for a value long enough for the earlier form,
    // NULL for anything shorter.
    const std::string mark = platform::Base64Encode(form.mark);
    // Lengths are in Base64 characters, four for every three bytes. headSize/3*4 rounds down: a
    // 24-byte head is 32 characters. The earlier-form bound rounds up: 17 bytes need (17+2)/3*4 =
    // 24 characters. GROUP BY returns one row per distinct head, so each head is decoded once
    // rather than once per password.
    const std::string sql =
        "SELECT CASE WHEN substr(SF_Password, 1, " + std::to_string(mark.size()) +
        ") = ?1 THEN substr(SF_Password, 1, " + std::to_string(form.headSize / 3 * 4) +
        ") WHEN length(SF_Password) >= " + std::to_string((form.earlierFormMinSize + 2) / 3 * 4) +
        " THEN '' END AS head, COUNT(*) FROM SourceFiles WHERE SF_Password <> '' GROUP BY head;";
    const RegisterStatement statement = Prepare(db, sql);
    // A statement that cannot be prepared or bound gives -1, so the caller reports the count as
    // unknown rather than zero.
    if (!statement ||
        sqlite3_bind_text(statement.get(), 1, mark.c_str(), static_cast<int>(mark.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK) {
        return -1;
    }
    std::int64_t without = 0;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
        const std::int64_t count = sqlite3_column_int64(statement.get(), 1);
        if (sqlite3_column_type(statement.get(), 0) == SQLITE_NULL) {
            continue;  // too short to be protected: plain text
        }
        const auto* head = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
        const std::string_view headText = head != nullptr ? head : "";
        // The empty head stands for values of the earlier form, which name no key. They count only
        // when the ring holds no usable key at all.
        if (headText.empty()) {
            without += usable.empty() ? count : 0;
            continue;
        }
        // A head that does not decode gives an empty id. No usable id is empty, so those values
        // count as having no key.
        const auto bytes = platform::Base64Decode(headText);
        const std::string id = bytes ? platform::KeyIdOfValue(*bytes) : std::string();
        if (std::ranges::find(usable, id) == usable.end()) {
            without += count;
        }
    }
    // A step that stops on an error leaves the sum partial, so -1 is returned instead.
    return rc == SQLITE_DONE ? without : -1;
}

}  // namespace

void ReportMissingKey(const char* routine, sqlite3* db, const platform::ProtectionKeyCheck& ring) {
    const std::string& path = ring.current.path;
    // Without a connection nothing is counted and the result stays 0, so only the LOG_INFO line is
    // written.
    const std::int64_t without = db != nullptr ? CountPasswordsWithoutKey(db, ring) : 0;
    if (without < 0) {
        LogFormat(LOG_ERROR, 0,
                  "%s: the protection key %s is missing, and the passwords in the register that "
                  "need it cannot be counted.",
                  routine, path.c_str());
    } else if (without > 0) {
        const std::string text =
            "The protection key " + path + " is missing while the register holds " +
            std::to_string(without) +
            " protected passwords that no key kept beside it opens; they cannot be given to "
            "clients until the key file is put back.";
        LogFormat(LOG_ERROR, 0, "%s: %s", routine, text.c_str());
        ReportOperatorEvent(OperatorEvent::ProtectionKeyMissing, text);
    } else {
        LogFormat(LOG_INFO, 0,
                  "%s: the protection key %s is missing; one is made for the next "
                  "password.",
                  routine, path.c_str());
    }
}
