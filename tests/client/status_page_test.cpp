// The personal status page's exact text.
#include <gtest/gtest.h>

#include <string>

#include "base/log.h"
#include "build_config.h"
#include "client/status_page.h"
#include "state/client_config.h"
#include "support/temp_dir.h"

namespace {

// The page for a user and team as shown (text) and as linked (query).
std::string Page(const std::string& user, const std::string& team, std::string userQuery = "",
                 std::string teamQuery = "") {
  if (userQuery.empty()) userQuery = user;
  if (teamQuery.empty()) teamQuery = team;
  const std::string web = QVN_WEB_ADDRESS;
  return "<html>\n<head><title>My Quorvane Page</title></head>\n<body bgcolor=#FFFFFF text=#663333 link=#CC3300 "
         "vlink=#CC3300>\n<div align=\"center\">\n<font face=\"Book Antiqua\", \"Times\">\n<h1><b>My  Quorvane  "
         "Home</b></h1>\n</font>\n</div>\n<hr>\n<font size=+1>\n<p><u>Your information</u><br>\nUser name: " +
         (user.empty() ? "unknown" : user) + "<br>\nTeam number: " + (team.empty() ? "unknown" : team) +
         "<br>\n<p><u>Current/latest unit</u><br>\nUnit name, download time, progress: <a "
         "href=unitinfo.txt>unitinfo.txt</a><br>\n<p><u>Statistics</u><br>\nPersonal statistics: <a href=\"" + web +
         "/cgi-bin/userpage" + (user.empty() ? "" : "?q=" + userQuery) + "\">" + web + "/cgi-bin/userpage" +
         (user.empty() ? "" : "?q=" + userQuery) + "</a><br>\nTeam statistics: <a href=\"" + web +
         "/cgi-bin/teampage" + (team.empty() ? "" : "?q=" + teamQuery) + "\">" + web + "/cgi-bin/teampage" +
         (team.empty() ? "" : "?q=" + teamQuery) +
         "</a><br>\n<p><u>Project links</u><br>\nHome page: <a href=\"" + web + "/\"> " + web +
         "</a><br>\nCurrent project descriptions: <a href=\"" + web + "/cgi-bin/allprojects\">" + web +
         "/cgi-bin/allprojects</a><br>\nDownloads: <a href=\"" + web + "/download.html\"> " + web +
         "/download.html</a><br>\n<p>\n(If any of the above links appear broken, please visit our <a href=\"" + web +
         "/\">home page</a> for current links or an upgraded client program.)<br>\n</font>\n</body>\n</html>\n";
}

}  // namespace

TEST(StatusPage, ShowsUserAndTeamWithTheirLinks) {
  TempDir dir(true);
  ResetProcessSettings();
  // a plain name gives the design's bytes; any other is shown as typed and linked whole
  const struct {
    const char* user;
    const char* team;
    std::string page;
  } cases[] = {{"AnnLee", "0", Page("AnnLee", "0")},
               {"Ann Lee", "7", Page("Ann Lee", "7", "Ann%20Lee")},
               {"Bob & <i>Co</i>", "1\"2", Page("Bob &amp; &lt;i&gt;Co&lt;/i&gt;", "1&quot;2", "Bob%20%26%20%3Ci%3ECo%3C%2Fi%3E",
                                                 "1%222")}};
  for (const auto& c : cases) {
    WriteText("client.cfg", std::string("[settings]\nusername=") + c.user + "\nteam=" + c.team + "\n");
    ASSERT_EQ(v3ConfigLoad(&g_config, "client.cfg"), 0);
    WriteStatusPage();
    EXPECT_EQ(ReadText("MyQuorvane.html"), c.page) << c.user;
    v3ConfigFree(&g_config);
  }
  WriteStatusPage();
  EXPECT_EQ(ReadText("MyQuorvane.html"), Page("", ""));
}
