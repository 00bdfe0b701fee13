// The cases both clients share, on Ostrum's dialog.
#include "consumer/telvane_dlg.h"
#include "test_support/client_dialog_cases.h"

namespace client_dialog_test {

struct Ostrum {
  using Dialog = CTelvaneDlg;
  // Ostrum does not look at the send's result.
  static constexpr char kSendFailedLine[] = "Resolve message sent to Directory Service";
  static constexpr int kEnabledOnConnect[] = {1001, 1003};  // the two toggles
  // Its update poll once connected.
  static constexpr std::optional<std::chrono::milliseconds> kReceiveTimerPeriod = 250ms;
  static constexpr char kProgram[] = "consumer/ostrum";
  static constexpr char kName[] = "ostrum";
  static constexpr char kSummary[] =
      "Ostrum, the ENS consumer: finds the ENS server through the Directory Service,\n"
      "subscribes to Temperature and Humidity changes and shows each update.";
};

INSTANTIATE_TYPED_TEST_SUITE_P(Ostrum, ClientDialogTest, Ostrum);

}  // namespace client_dialog_test
