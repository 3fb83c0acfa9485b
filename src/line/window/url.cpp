// URL: the sysop's web and mail links (url.h).
#include "line/window/url.h"

#include "platform/sound.h"

namespace vel {

const char* TURL::Prefix(TURLType type) {
  static const char* const kPrefixes[] = {"file://", "ftp://", "gopher://", "http://", "https://",
                                          "mailto:", "news:",  "telnet:",   "wais:"};
  return kPrefixes[static_cast<int>(type)];
}

bool TURL::Execute() const {
  if (url_.empty())
    return false;
  return plat::OpenLink(Prefix(type_) + url_);
}

} // namespace vel
