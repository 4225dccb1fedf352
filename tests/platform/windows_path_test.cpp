// The form in which stored paths reach the Win32 file calls.
#include "platform/windows_path.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The threshold is 260 characters: a 259-character path stays as given and a 260-character one
// takes the prefix. Once prefixed, slashes become backslashes and a share path takes the UNC form.
// Already prefixed, device and relative paths pass through unchanged.
TEST(WindowsFileName, LongPathsTakeTheExtendedLengthPrefix) {
    // Three hundred characters put every long case well past the threshold.
    const std::u16string tail(300, u'x');
    const struct {
        const char* what;
        std::u16string path;
        std::u16string expected;
    } cases[] = {
        {"short drive path", u"C:\\in\\a.tif", u"C:\\in\\a.tif"},
        {"259 characters", u"C:\\" + std::u16string(256, u'x'),
         u"C:\\" + std::u16string(256, u'x')},
        {"260 characters", u"C:\\" + std::u16string(257, u'x'),
         u"\\\\?\\C:\\" + std::u16string(257, u'x')},
        {"long drive path with slashes", u"D:/out/" + tail, u"\\\\?\\D:\\out\\" + tail},
        {"long share path", u"\\\\server\\share\\" + tail, u"\\\\?\\UNC\\server\\share\\" + tail},
        {"long share path with slashes", u"//server/share/" + tail,
         u"\\\\?\\UNC\\server\\share\\" + tail},
        {"already prefixed", u"\\\\?\\C:\\" + tail, u"\\\\?\\C:\\" + tail},
        {"device path", u"\\\\.\\pipe\\" + tail, u"\\\\.\\pipe\\" + tail},
        {"relative path", u"out\\" + tail, u"out\\" + tail},
    };
    for (const auto& c : cases) {
        // The case name tells which row failed.
        EXPECT_EQ(platform::WindowsFileName(c.path), c.expected) << c.what;
    }
}

}  // namespace
