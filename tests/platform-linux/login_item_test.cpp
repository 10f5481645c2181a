// The XDG autostart login item: the Exec quoting, the switch writing and removing the entry,
// and what counts as enabled.

#include "platform/atomic_file.h"
#include "platform/linux/xdg_autostart_login_item.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

TEST(ExecLine, QuotesArgumentsThatNeedItAndEscapesForTheDesktopFile) {
    const struct {
        std::vector<std::string> command;
        std::string value;
    } cases[] = {
        {{"/usr/bin/velmora"}, "/usr/bin/velmora"},
        {{"/opt/My Apps/velmora", "--relay", "wss://r.example/ws"},
         "\"/opt/My Apps/velmora\" --relay wss://r.example/ws"},
        // In quotes " ` $ \ get a backslash; the file's string escape then doubles each backslash.
        {{"/home/a\"b/$x`y\\z"}, "\"/home/a\\\\\"b/\\\\$x\\\\`y\\\\\\\\z\""},
        {{"/tmp/100%/velmora"}, "/tmp/100%%/velmora"},
        {{"/tmp/new\nline"}, "\"/tmp/new\\nline\""},
        {{""}, "\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::execLineValue(c.command), c.value);
}

TEST(DesktopEntry, HiddenOnlyWhenTheMainGroupSaysHiddenTrue) {
    EXPECT_FALSE(platform::desktopEntryIsHidden("[Desktop Entry]\nExec=x\n"));
    EXPECT_TRUE(platform::desktopEntryIsHidden("[Desktop Entry]\nExec=x\nHidden = true\n"));
    EXPECT_FALSE(platform::desktopEntryIsHidden("[Desktop Entry]\nHidden=false\n"));
    EXPECT_FALSE(platform::desktopEntryIsHidden("[Desktop Entry]\n[Desktop Action x]\nHidden=true\n"));
}

TEST(XdgAutostartLoginItem, SwitchWritesAndRemovesTheEntry) {
    test_support::TempDir dir;
    platform::XdgAutostartLoginItem item(dir / "autostart", {"/opt/My Apps/velmora"});
    EXPECT_FALSE(item.isEnabled());

    item.setEnabled(true);
    EXPECT_TRUE(item.isEnabled());
    const auto text = test_support::readFile(item.entryPath());
    EXPECT_EQ(item.entryPath().filename(), "com.corvanta.halcyrine.desktop");
    EXPECT_NE(text.find("\nExec=\"/opt/My Apps/velmora\"\n"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);

    item.setEnabled(false);
    EXPECT_FALSE(std::filesystem::exists(item.entryPath()));
    EXPECT_FALSE(item.isEnabled());
    item.setEnabled(false);  // already off: nothing to remove, no failure

    // An entry the user hid in their session settings reads as off; turning it on rewrites it.
    test_support::writeFile(item.entryPath(), "[Desktop Entry]\nExec=x\nHidden=true\n");
    EXPECT_FALSE(item.isEnabled());
    item.reRegister();
    EXPECT_TRUE(item.isEnabled());
}

TEST(XdgAutostartLoginItem, RefusedWriteThrowsAndLeavesTheItemAsItWas) {
    test_support::TempDir dir;
    // A file where the autostart folder should be: no entry can be written under it, even as root.
    test_support::writeFile(dir / "config", "not a folder");
    platform::XdgAutostartLoginItem item(dir / "config" / "autostart", {"/usr/bin/velmora"});
    try {
        item.setEnabled(true);
        ADD_FAILURE() << "the write should have failed";
    } catch (const std::system_error& error) {
        EXPECT_NE(std::string(error.what()).find("could not create the autostart folder"), std::string::npos)
            << error.what();
    }
    EXPECT_FALSE(item.isEnabled());
    EXPECT_EQ(test_support::readFile(dir / "config"), "not a folder");
}

}  // namespace
