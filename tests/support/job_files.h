// Job files as the server makes them: the option block at the end of PDF and
// TIFF job files, and job files encrypted for a request's key pair (made with
// the openssl command line, independently of the program's cryptography).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/openssl_cli.h"

namespace zorp {
class TRsaKeyMaterial;
}

namespace zorp::test {

// The fields joined by "|", then "|" and the block's own length L.
std::string JobOptionsBlock(const std::vector<std::string>& fields);

// A ZIP archive of the entries (a name ending in "/" is a folder), as bytes:
// libzip deflates what compresses and stores the rest as it is.
std::string ZipOf(const std::vector<std::pair<std::string, std::string>>& entries);

// Encrypts job files for one request's key pair, as the server would.
class RequestEncryption {
 public:
  // workDir holds the intermediate files; key is the request's key pair.
  RequestEncryption(const std::string& workDir, const TRsaKeyMaterial& key);

  // The "qel_enc_metadata" cookie value for the job key below.
  std::string Metadata();
  // Writes plain, AES-encrypted under the job key, to path.
  void EncryptFile(std::string_view plain, const std::string& path);
  // Base64 of bytes RSA-encrypted with the request's public key (as a PDF
  // password travels when passwords are encrypted).
  std::string EncryptedBase64(std::string_view bytes);

  std::string Password = "Pa55word";
  std::string Salt = "NaCl-salt";
  std::string IV = "0123456789abcdef";
  int Iterations = 1000;

 private:
  std::string FDir;
  OpenSslCli FCli;
  std::string FPem;
  int FCounter = 0;
};

}  // namespace zorp::test
