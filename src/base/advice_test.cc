/*
 * Tests advice::Run against a table of paths: plain ones, ones with spaces, shell-active ones and
 * ones holding a quote, plus paths with control characters, format characters or bytes that are
 * not UTF-8. RunSticky and RemoveLink then get spot checks.
 */
#include "base/advice.h"

#include <gtest/gtest.h>

namespace vesk::advice {
namespace {

TEST(AdviceTest, EveryPathQuotedOrNoCommandAtAll) {
  struct Case {
    std::string lead, pattern;
    std::vector<std::string> paths;
    std::string want;
  };
  // Every case whose path holds a control character expects this text. Run puts "its name holds
  // control characters; " before the "remove it by hand" passed below.
  const std::string by_hand = "its name holds control characters; remove it by hand";
  // The third case shows how a single quote inside a path is written: the quote is closed, an
  // escaped quote is added, and the quote is reopened, so the shell reads the whole path back as
  // one word.
  const Case cases[] = {
      {"run ", "chmod go-w {}", {"/home/ann/.orvelvesk"}, "run chmod go-w /home/ann/.orvelvesk"},
      {"remove it: ", "rm {}", {"/d/a b;cd;id>x"}, "remove it: rm '/d/a b;cd;id>x'"},
      {"move it aside: ",
       "mv {} {}",
       {"/home/o'neil/.orvelvesk", "/home/o'neil/.orvelvesk.old"},
       R"(move it aside: mv '/home/o'\''neil/.orvelvesk' '/home/o'\''neil/.orvelvesk.old')"},
      {"remove it: ", "rm {}", {"/d/a\nb"}, by_hand},
      {"remove it: ", "rm {}", {"/d/\x1b[2J"}, by_hand},
      // One path of several with a control character: no command at all.
      {"move it aside: ", "mv {} {}", {"/d/x", "/d/x\t.old"}, by_hand},
      // A Latin-1 name holds no control character, and no command typed as printed names it.
      {"remove it: ",
       "rm {}",
       {"/home/J\xf6rg"},
       "its name holds bytes that are not UTF-8; remove it by hand"},
      {"remove it: ", "rm {}", {"/home/J\xf6rg\n"}, by_hand},
      // A right-to-left override shown escaped: typed as shown it would name another file.
      {"remove it: ",
       "rm {}",
       {"/d/report\xe2\x80\xaegpj.exe"},
       "its name holds Unicode format characters; remove it by hand"},
  };
  for (const auto& c : cases) {
    // Run takes an initializer_list, so the vector's one or two paths are spelled out here; no
    // case has more than two.
    const std::string got =
        c.paths.size() == 1
            ? advice::Run(c.lead, c.pattern, {c.paths[0]}, "remove it by hand")
            : advice::Run(c.lead, c.pattern, {c.paths[0], c.paths[1]}, "remove it by hand");
    EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ(RunSticky("/srv/our team"),
            "run chmod +t '/srv/our team' (or chmod go-w '/srv/our team' if nobody else needs to "
            "write in it)");
  EXPECT_EQ(RunSticky("/srv/a\nb"),
            "its name holds control characters; run chmod +t on it by hand (or chmod go-w if "
            "nobody else needs to write in it)");
  EXPECT_EQ(RemoveLink("/home/ann/.orvelvesk"), "remove the link /home/ann/.orvelvesk");
  EXPECT_EQ(RemoveLink("/home/my home/OrvelVesk"), "remove the link '/home/my home/OrvelVesk'");
  // No command is possible here, so the link is shown as text::Shown escapes it, with the newline
  // written as backslash-n.
  EXPECT_EQ(RemoveLink("/home/ann/a\nb"),
            "remove the link /home/ann/a\\nb by hand (its name holds control characters)");
  EXPECT_EQ(RemoveLink("/home/J\xf6rg"),
            "remove the link /home/J\\xf6rg by hand (its name holds bytes that are not UTF-8)");
}

}  // namespace
}  // namespace vesk::advice
