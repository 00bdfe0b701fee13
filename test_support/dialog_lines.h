// A list box's lines as the user reads them, top to bottom.
#pragma once

#include <string>
#include <vector>

#include "platform/dialog.h"

namespace test_support {

inline std::vector<std::string> ListLines(const CListBox* list) {
  std::vector<std::string> lines;
  for (int i = 0; list != nullptr && i < list->GetCount(); ++i) lines.push_back(list->GetText(i));
  return lines;
}

}  // namespace test_support
