// The cases both clients share, on Varnel's dialog.
#include "publisher/varnel_dlg.h"
#include "test_support/client_dialog_cases.h"

namespace client_dialog_test {

struct Varnel {
  using Dialog = CVarnelDlg;
  static constexpr char kSendFailedLine[] = "sendto (Directory Service) failed";
  static constexpr int kEnabledOnConnect[] = {1005, 1006};  // the two sliders
  // It never reads from the server.
  static constexpr std::optional<std::chrono::milliseconds> kReceiveTimerPeriod = std::nullopt;
  static constexpr char kProgram[] = "publisher/varnel";
  static constexpr char kName[] = "varnel";
  static constexpr char kSummary[] =
      "Varnel, the ENS publisher: finds the ENS server through the Directory Service and\n"
      "publishes each move of its Temperature and Humidity sliders.";
};

INSTANTIATE_TYPED_TEST_SUITE_P(Varnel, ClientDialogTest, Varnel);

}  // namespace client_dialog_test
