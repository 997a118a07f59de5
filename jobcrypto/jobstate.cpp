/*
 * Holds the current request's key pair, metadata cookie and both encryption flags.
 */
#include "jobcrypto/jobstate.h"

namespace zorp {

std::unique_ptr<TRsaKeyMaterial> ClientRsaKey;
std::string EncryptionMetadata;
bool JobFilesEncrypted = false;
bool JobPasswordsEncrypted = false;

}  // namespace zorp
