// The personal status page, linked to the project's web address of this build.
#include "client/status_page.h"

#include <cctype>
#include <string>

#include "base/log.h"
#include "build_config.h"
#include "runtime/file.h"
#include "runtime/format.h"
#include "state/client_config.h"

namespace {

constexpr u64 kLinkCapacity = 1000;

// The user's own words in the page's text: HTML's special characters as entities, so a name is shown as
// typed and never becomes markup. A plain name is unchanged.
std::string ForText(const char* value) {
  std::string out;
  for (const char* p = value; *p != '\0'; ++p) {
    switch (*p) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += *p;
    }
  }
  return out;
}

// The user's words as a query value: every byte but the unreserved ones percent-encoded, so a blank or an
// "&" cannot end or split the link. A plain name is unchanged.
std::string ForQuery(const char* value) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(value); *p != '\0'; ++p) {
    if (std::isalnum(*p) || *p == '-' || *p == '_' || *p == '.' || *p == '~') {
      out += static_cast<char>(*p);
    } else {
      out += '%';
      out += kDigits[*p >> 4];
      out += kDigits[*p & 15];
    }
  }
  return out;
}

// The page's address, with "?q=" and the value when there is one; cut at 999 characters.
void StatisticsLink(char link[kLinkCapacity], const char* page, const char* value) {
  if (value != nullptr) {
    v3PrintBuffer(link, kLinkCapacity, "%s%s?q=%s", QVN_WEB_ADDRESS, page, ForQuery(value).c_str());
  } else {
    v3PrintBuffer(link, kLinkCapacity, "%s%s", QVN_WEB_ADDRESS, page);
  }
}

}  // namespace

void WriteStatusPage() {
  RuntimeFile page{};
  if (v3FileOpen(&page, kStatusPageFileName, V3_FILE_WRITE | V3_FILE_CREATE | V3_FILE_TRUNCATE, V3_LOCK_NONE) != 0) {
    LOG_AT(3, "Could not write %s.\n", kStatusPageFileName);
    return;
  }
  const char* user = v3ConfigGet(&g_config, "settings", "username");
  const char* team = v3ConfigGet(&g_config, "settings", "team");
  char personal[kLinkCapacity];
  char teamLink[kLinkCapacity];
  StatisticsLink(personal, "/cgi-bin/userpage", user);
  StatisticsLink(teamLink, "/cgi-bin/teampage", team);
  const char* home = QVN_WEB_ADDRESS "/";
  const char* site = QVN_WEB_ADDRESS;
  const char* descriptions = QVN_WEB_ADDRESS "/cgi-bin/allprojects";
  const char* downloads = QVN_WEB_ADDRESS "/download.html";

  v3PrintFile(&page,
              "<html>\n<head><title>My Quorvane Page</title></head>\n<body bgcolor=#FFFFFF text=#663333 link=#CC3300 "
              "vlink=#CC3300>\n<div align=\"center\">\n<font face=\"Book Antiqua\", \"Times\">\n<h1><b>My  Quorvane  "
              "Home</b></h1>\n</font>\n</div>\n<hr>\n<font size=+1>\n");
  v3PrintFile(&page, "<p><u>Your information</u><br>\n");
  v3PrintFile(&page, "User name: %s<br>\n", user != nullptr ? ForText(user).c_str() : "unknown");
  v3PrintFile(&page, "Team number: %s<br>\n", team != nullptr ? ForText(team).c_str() : "unknown");
  v3PrintFile(&page,
              "<p><u>Current/latest unit</u><br>\nUnit name, download time, progress: <a href=%s>unitinfo.txt</a><br>\n",
              "unitinfo.txt");
  v3PrintFile(&page, "<p><u>Statistics</u><br>\n");
  v3PrintFile(&page, "Personal statistics: <a href=\"%s\">%s</a><br>\n", personal, personal);
  v3PrintFile(&page, "Team statistics: <a href=\"%s\">%s</a><br>\n", teamLink, teamLink);
  v3PrintFile(&page, "<p><u>Project links</u><br>\n");
  v3PrintFile(&page, "Home page: <a href=\"%s\"> %s</a><br>\n", home, site);
  v3PrintFile(&page, "Current project descriptions: <a href=\"%s\">%s</a><br>\n", descriptions, descriptions);
  v3PrintFile(&page, "Downloads: <a href=\"%s\"> %s</a><br>\n", downloads, downloads);
  v3PrintFile(&page,
              "<p>\n(If any of the above links appear broken, please visit our <a href=\"%s\">home page</a> for current "
              "links or an upgraded client program.)<br>\n</font>\n</body>\n</html>\n",
              home);
  v3FileClose(&page);
}
