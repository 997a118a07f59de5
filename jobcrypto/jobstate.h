// Program-wide state of the current print request. The job download sets it
// before the first job runs; the job printers only read it. Main thread only.
#pragma once

#include <memory>
#include <string>

#include "jobcrypto/rsakey.h"

namespace zorp {

// The request's key pair, made when the request asks for encryption; empty
// otherwise. Lives until the program ends.
extern std::unique_ptr<TRsaKeyMaterial> ClientRsaKey;
// The response cookie "qel_enc_metadata" as the HTTP client reports it.
extern std::string EncryptionMetadata;
// The query holds "encrypt=true": job files arrive AES-encrypted.
extern bool JobFilesEncrypted;
// The query holds "encryptPassword=true": PDF passwords arrive RSA-encrypted.
extern bool JobPasswordsEncrypted;

}  // namespace zorp
