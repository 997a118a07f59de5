/*
 * Produces job files for tests. ZIP archives are built with libzip in a temporary folder and
 * returned as bytes. Option blocks end in their own total length. Files are encrypted with the
 * openssl command line under a fixed password, salt, IV and iteration count, and the RSA-wrapped
 * forms of those values make up the metadata cookie.
 */
#include "support/job_files.h"

#include <zip.h>

#include <stdexcept>

#include "jobcrypto/rsakey.h"
#include "platform/text.h"
#include "platform/urlcodec.h"
#include "support/test_support.h"

namespace zorp::test {

std::string ZipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  TempDir dir;
  const std::string path = dir.File("made.zip");
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open failed");
  for (const auto& [name, data] : entries) {
    // A name ending in '/' becomes a folder entry, and its data is ignored.
    if (name.back() == '/') {
      zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_RAW);
      continue;
    }
    // With 0 as its last argument, the buffer source does not free data, which stays alive in
    // entries until zip_close reads it.
    zip_file_add(archive, name.c_str(), zip_source_buffer(archive, data.data(), data.size(), 0), ZIP_FL_ENC_RAW);
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
  // The bytes are read back before the TempDir is removed on return.
  return ReadFile(path);
}

std::string JobOptionsBlock(const std::vector<std::string>& fields) {
  std::string block;
  for (const std::string& field : fields) block += field + "|";
  // Searches for a length that counts its own digits: fields {"a","b"} give "a|b|" (4) plus one
  // digit, so "a|b|5". A 9-character block starts at 10, moves to 9 + 2 = 11, and stays there.
  size_t length = block.size() + 1;
  while (block.size() + std::to_string(length).size() != length) length = block.size() + std::to_string(length).size();
  return block + std::to_string(length);
}

RequestEncryption::RequestEncryption(const std::string& workDir, const TRsaKeyMaterial& key)
    : FDir(workDir), FCli(workDir), FPem(FCli.PublicPemFromXml(key.PublicKeyXml(), "request")) {}

std::string RequestEncryption::EncryptedBase64(std::string_view bytes) {
  return Base64Encode(FCli.RsaEncrypt(FPem, bytes));
}

std::string RequestEncryption::Metadata() {
  // The four values are RSA-encrypted and base64-coded one by one, with the iteration count as
  // decimal text. They are joined by "|" and URL-encoded as a whole.
  return UrlEncode(EncryptedBase64(Password) + "|" + EncryptedBase64(Salt) + "|" + EncryptedBase64(IV) + "|" +
                   EncryptedBase64(std::to_string(Iterations)));
}

void RequestEncryption::EncryptFile(std::string_view plain, const std::string& path) {
  // Each call writes its plaintext to a new numbered file, so an earlier input is not overwritten.
  std::string plainPath = FDir + "/plain-" + std::to_string(++FCounter);
  WriteFile(plainPath, std::string(plain));
  // The key is derived again on every call from the current Password, Salt and Iterations, so
  // changing them before the call takes effect.
  FCli.AesCbcEncryptFile(plainPath, path, FCli.Pbkdf2Sha1Key(Password, Salt, Iterations), IV);
}

}  // namespace zorp::test
