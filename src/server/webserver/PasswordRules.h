#pragma once
// Rules for new passwords and for user and guest names.

#include <string>

namespace kiv {

/// 0 good ("Password ok."), 1 weak, 2 refused; message says why. Lengths
/// count bytes; only printable ASCII is allowed.
int checkPasswordStrength(std::string password, std::string& message, int minLength);
/// True when the user (or guest) name is acceptable ("User name ok."), else
/// false with the reason in message.
bool checkUsernameOk(std::string name, std::string& message, bool guest);
/// Help texts of the two rules.
std::string showPasswordRules(int minLength);
std::string showUserNameRules();

} // namespace kiv
