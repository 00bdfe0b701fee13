// The broker's credentials (--mqtt-creds): a user name line and a password
// line, in a file only its owner may read or change, as the federation
// key's. Under systemd, LoadCredential= puts it in $CREDENTIALS_DIRECTORY.
#pragma once

#include <string>

namespace ens_server {

struct MqttCredentials {
  std::string user;
  std::string password;
};

// Reads the file into `credentials`. Returns an empty text, or what is
// wrong with the file (never any of its contents).
std::string LoadMqttCredentials(const std::string& path, MqttCredentials& credentials);

}  // namespace ens_server
