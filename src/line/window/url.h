// TURL: a web or mail link of the sysop's windows, opened by the desktop.
#pragma once
#include <string>

namespace vel {

enum class TURLType {
  utFile,
  utFtp,
  utGopher,
  utHttp,
  utHttps,
  utMailto,
  utNews,
  utTelnet,
  utWais
};

class TURL {
public:
  TURLType URLType() const { return type_; }
  const std::string& URL() const { return url_; }
  void SetURL(const std::string& url) {
    if (url != url_)
      url_ = url;
  }
  void SetURLType(TURLType type) {
    if (type != type_)
      type_ = type;
  }
  // The prefix of the type and the address, handed to the desktop as one
  // argument; false for an empty address or when nothing could open it.
  bool Execute() const;
  static const char* Prefix(TURLType type);

private:
  TURLType type_ = TURLType::utHttp;
  std::string url_;
};

} // namespace vel
