// The names one folder holds, read in one pass: the register check looks the
// result files of a folder up in its listing instead of asking the system
// once per file. A listing never changes an answer: a name it holds is a file
// or folder that LookUpFile would find, and every other name (not listed, a
// link the system would follow, a folder that could not be listed) goes to
// LookUpFile itself, so a listing that fails, or a name it cannot vouch for,
// costs a system call and never a removal.
#pragma once

#include "platform/file_lookup.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// The folder a stored path names its file in, in the form the system's
// look-up of that path walks it (on Windows with the long-path prefix when
// the path takes one): the key that groups paths into one listing. Empty
// when the path is better looked up on its own (no folder part, no name
// after the last separator, a NUL inside, a path the system refuses as too
// long). A view of `path` when the folder is written in it as the system
// walks it, else of `made`, which then holds it.
std::u16string_view ListedFolderOf(std::u16string_view path, std::u16string& made);

class FolderListing {
  public:
    // Lists `folder` (a ListedFolderOf value), keeping at most `maxNames`
    // names: a folder with more is not kept, and its look-ups go file by
    // file, which bounds both the memory and the time one listing takes.
    FolderListing(std::u16string_view folder, std::size_t maxNames);

    // False when the folder could not be listed, or held more than maxNames.
    bool Listed() const { return listed_; }
    // The system's error when listing failed; 0 when listed or too large.
    std::uint32_t Error() const { return error_; }
    // What LookUpFile(path) says, for a path whose ListedFolderOf is this
    // folder: Found from the listing when it holds the name, otherwise
    // LookUpFile's own answer.
    FileLookup LookUp(std::u16string_view path) const;

  private:
    // One operating system's half: how a name is kept and compared (on
    // Windows without regard to case, as the file system does), and where
    // the name of a path begins.
    static void KeyOf(std::u16string_view name, std::u16string& key);
    static bool KeyLess(std::u16string_view a, std::u16string_view b);
    static std::u16string_view NameOf(std::u16string_view path);

    // Keeps one name; false once there are more than maxNames.
    bool Keep(std::u16string_view key);
    // Gives up what was kept: the folder goes file by file.
    void Drop();
    void Seal();
    bool Holds(std::u16string_view key) const;

    // Every key back to back, and where each begins and how long it is,
    // sorted by KeyLess: a few bytes per name beyond the name itself.
    std::u16string keys_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> index_;
    // The key of the name being looked up, kept to spare an allocation per
    // look-up: a listing is used by one thread.
    mutable std::u16string wanted_;
    std::size_t maxNames_ = 0;
    bool listed_ = false;
    std::uint32_t error_ = 0;
};

}  // namespace platform
