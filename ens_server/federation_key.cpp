/*
 * Loads the federation key: the file must first get past OpenPrivateFile, then its text is read
 * into a small stack buffer, judged and decoded by libsodium into the caller's secret. The form is
 * judged before decoding, so a file of the wrong form leaves the secret untouched. Errors about
 * the text name a position or a count, not the content.
 */
#include "ens_server/federation_key.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/unique_fd.h"
#include "ens_server/private_file.h"

namespace ens_server {
namespace {

constexpr std::size_t kHexDigits = 2 * sizeof(FederationSecret);

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string LoadFederationKey(const std::string& path, FederationSecret& secret) {
  common::UniqueFd fd;
  if (std::string error = OpenPrivateFile(path, fd); !error.empty()) return error;

  // One byte more than a well-formed file holds, to see that there is more.
  char text[kHexDigits + 2];
  std::size_t length = 0;
  // One read may return less than asked, so this goes on to the end of the file or a full buffer.
  while (length < sizeof text) {
    const ssize_t n = ::read(fd.Get(), text + length, sizeof text - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "cannot read it: " + std::string(std::strerror(errno));
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  std::string error;
  std::size_t digits = 0;
  while (digits < length && IsHexDigit(text[digits])) ++digits;
  if (length == 0) {
    error = "it is empty";
  } else if (digits < length && digits < kHexDigits && text[digits] != '\n') {
    // "abx" is told as byte 3, while "ab" and a newline falls through to too few digits.
    error = "byte " + std::to_string(digits + 1) + " is not a hexadecimal digit";
  } else if (digits != kHexDigits) {
    error = "it holds " + std::string(digits > kHexDigits ? "more" : "fewer") + " than 64 hexadecimal digits";
  } else if (length > kHexDigits + 1 || (length == kHexDigits + 1 && text[kHexDigits] != '\n')) {
    error = "something follows its line of 64 hexadecimal digits";
  }
  if (error.empty() && sodium_hex2bin(secret.data(), secret.size(), text, kHexDigits, nullptr, nullptr, nullptr) != 0)
    error = "it is not a key";
  sodium_memzero(text, sizeof text);
  if (!error.empty()) return error + " (it should be one line of 64 hexadecimal digits, as 'openssl rand -hex 32' writes)";
  return {};
}

}  // namespace ens_server
