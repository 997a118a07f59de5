// The text side of the HTTP client: URL parts and form bodies.
#include "platform/httpclient.h"

namespace zorp {

namespace {

// The unreserved set of RFC 3986, so every other byte, including a space, is percent-encoded: a
// space becomes %20, never '+'.
bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

void AppendFormEncoded(std::string& out, std::string_view text) {
  static const char Hex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble, then low nibble: '=' (0x3D) becomes %3D, and each byte of a multi-byte
      // character is encoded on its own.
      out += Hex[c >> 4];
      out += Hex[c & 15];
    }
  }
}

}  // namespace

std::string EncodeFormFields(const FormFields& fields) {
  std::string body;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) body += '&';
    std::string_view field = fields[i];
    size_t eq = field.find('=');
    // A field with a non-empty name and value splits at its first '=', so later ones are encoded
    // as part of the value: "a=b=c" gives "a=b%3Dc". "a=" keeps its '=' through the next branch,
    // while "=x" has its '=' encoded by the last.
    if (eq != std::string_view::npos && eq > 0 && eq + 1 < field.size()) {
      AppendFormEncoded(body, field.substr(0, eq));
      body += '=';
      AppendFormEncoded(body, field.substr(eq + 1));
    } else if (!field.empty() && field.back() == '=') {
      AppendFormEncoded(body, field.substr(0, field.size() - 1));
      body += '=';
    } else {
      // A field without '=' goes out encoded whole, as a bare name.
      AppendFormEncoded(body, field);
    }
  }
  return body;
}

UrlParts SplitUrl(const std::string& url, const std::string& defaultProtocol) {
  UrlParts parts;
  std::string_view rest = url;
  // Without "://" the whole URL is taken as authority and path, and the protocol comes from
  // defaultProtocol.
  size_t schemeEnd = rest.find("://");
  if (schemeEnd == std::string_view::npos) {
    parts.Protocol = defaultProtocol;
  } else {
    parts.Protocol = std::string(rest.substr(0, schemeEnd));
    rest.remove_prefix(schemeEnd + 3);
  }
  size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view tail = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);

  // The last '@' is used, so any user info before it is dropped, even if it contains '@'.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  // A bracketed IPv6 literal gives the text between the brackets, so its colons are not taken for
  // a port: "[::1]:8080" gives "::1".
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    parts.Host = std::string(authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  } else {
    parts.Host = std::string(authority.substr(0, authority.find(':')));
  }

  // The fragment is cut first so a '?' after '#' is not read as a query. The port and path are not
  // kept.
  tail = tail.substr(0, tail.find('#'));
  size_t question = tail.find('?');
  if (question != std::string_view::npos) parts.Query = std::string(tail.substr(question + 1));
  return parts;
}

}  // namespace zorp
