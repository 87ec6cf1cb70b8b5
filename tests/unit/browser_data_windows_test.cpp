// Where the browser controls keep their profiles, and the removal of the ones earlier
// versions left in the roaming data folder.

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>

#include "platform/windows/browser_data_windows.h"
#include "platform/windows/text_windows.h"
#include "support/temp_dir.h"

namespace orlo::win {
namespace {

using orlo::testing::TempDir;

// The query does not follow a symbolic link, so a link counts as existing by itself. A failure for
// whatever reason reads as absent.
bool exists(const std::string& path) {
    return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Parent folders are created first, so a test can name a deep path directly. The default text is
// arbitrary, because these tests check only whether files exist.
void place(const std::string& path, const std::string& text = "cache") {
    std::filesystem::create_directories(std::filesystem::path(widen(path)).parent_path());
    orlo::testing::writeFile(path, text);
}

TEST(BrowserData, TheProfilesLiveInLocalApplicationData) {
    // The two arguments are treated differently: the first is the bare local folder and gets
    // "OrloVPN" added, while the second already is the program's data folder and is used as it
    // stands.
    const BrowserDataFolders local =
        browserDataFolders("C:\\Users\\A B\\AppData\\Local", "C:\\Users\\A B\\AppData\\Roaming\\OrloVPN");
    EXPECT_EQ(local.webView, "C:\\Users\\A B\\AppData\\Local\\OrloVPN\\webview2");
    EXPECT_EQ(local.appWindow, "C:\\Users\\A B\\AppData\\Local\\OrloVPN\\browser");
    // Without LocalAppData: where they were, in the data folder.
    const BrowserDataFolders none = browserDataFolders("", "D:\\Orlo\\OrloVPN");
    EXPECT_EQ(none.webView, "D:\\Orlo\\OrloVPN\\webview2");
    EXPECT_EQ(none.appWindow, "D:\\Orlo\\OrloVPN\\browser");
}

TEST(BrowserData, TheOldRoamingProfilesGoAndEverythingElseStays) {
    const TempDir dir;
    const std::string data = dir.file("Roaming\\OrloVPN");
    place(data + "\\webview2\\EBWebView\\Default\\Cache\\data_0");
    place(data + "\\webview2\\EBWebView\\Local State");
    place(data + "\\browser\\Default\\History");
    place(data + "\\app_config.json", "{}");
    // The name begins with "browser", so removal by prefix instead of by exact folder name would
    // take this file too.
    place(data + "\\browser-notes.txt", "not a profile");
    // Chromium marks some of its files read-only.
    SetFileAttributesW(widen(data + "\\webview2\\EBWebView\\Local State").c_str(), FILE_ATTRIBUTE_READONLY);

    // The folders now in use are passed along so the removal can tell them from the old ones. Here
    // they lie under Local, so both profiles in the data folder count as old.
    removeOldBrowserData(data, browserDataFolders(dir.file("Local"), data));
    // This also depends on the read-only file above: DeleteFileW refuses such a file until the
    // attribute is cleared, and one surviving file would keep the whole tree in place.
    EXPECT_FALSE(exists(data + "\\webview2"));
    EXPECT_FALSE(exists(data + "\\browser"));
    EXPECT_TRUE(exists(data + "\\app_config.json"));
    EXPECT_TRUE(exists(data + "\\browser-notes.txt"));

    // Nothing there any more: nothing happens.
    removeOldBrowserData(data, browserDataFolders(dir.file("Local"), data));
    EXPECT_TRUE(exists(data + "\\app_config.json"));
}

TEST(BrowserData, ProfilesStillInUseInTheDataFolderStay) {
    // No LocalAppData: the data folder's profiles are the ones in use.
    const TempDir dir;
    const std::string data = dir.file("Roaming\\OrloVPN");
    place(data + "\\webview2\\EBWebView\\Local State");
    place(data + "\\browser\\Default\\History");
    // With an empty local folder the profiles in use resolve to data\webview2 and data\browser,
    // exactly the paths the cleanup would otherwise delete, so it has to compare before removing.
    removeOldBrowserData(data, browserDataFolders("", data));
    EXPECT_TRUE(exists(data + "\\webview2\\EBWebView\\Local State"));
    EXPECT_TRUE(exists(data + "\\browser\\Default\\History"));
}

TEST(BrowserData, ALinkInsideIsRemovedWithoutTouchingItsTarget) {
    const TempDir dir;
    const std::string outside = dir.file("Documents");
    place(outside + "\\precious.txt", "the user's");
    const std::string old = dir.file("Roaming\\OrloVPN\\webview2");
    place(old + "\\EBWebView\\Local State");
    const std::wstring link = widen(old + "\\EBWebView\\linked");
    // Windows allows this only with the symbolic link privilege or in developer mode, so a machine
    // without either fails here with the error code.
    ASSERT_TRUE(CreateSymbolicLinkW(link.c_str(), widen(outside).c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY))
        << "cannot make a folder link here: " << GetLastError();
    // Without this check an ordinary folder in place of the link would let the test pass while
    // proving nothing.
    ASSERT_NE(GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u) << "not seen as a link";

    // The removal has to delete the link as an entry of its own. Descending into it as into a
    // folder would delete precious.txt in the target.
    EXPECT_TRUE(removeFolderTree(widen(old)));
    EXPECT_FALSE(exists(old));
    EXPECT_TRUE(exists(outside + "\\precious.txt")) << "the link was followed";
}

}  // namespace
}  // namespace orlo::win
