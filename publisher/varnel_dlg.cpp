/*
 * Lays out a fixed dialog with two sliders and an event log, and turns slider movement into
 * publish records sent over the locator's server socket. The sliders stay disabled while the
 * resolve timer polls for a reply, and EnableControls releases them. Custom-draw notifications
 * serve as the movement signal: a repaint leads to PublishIfMoved, which compares the slider with
 * the last position taken and hands a new one to PublishEvent. Both publishing steps check the
 * connection first.
 */
#include "publisher/varnel_dlg.h"

#include <cstdio>
#include <string>

#include "notification_core/wire_records.h"
#include "platform/winsock.h"

const DialogTemplate& VarnelDialogTemplate() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const DialogTemplate dialogTemplate{
      IDD_VARNEL_DIALOG,
      "Ostrum   ***PUBLISHER***",
      0, 0, 295, 162,
      "MS Shell Dlg", 8,
      0,  // no system menu, so no close box
      {
          {ControlKind::PushButton, IDCANCEL, "Done", 29, 133, 64, 14, WS_TABSTOP},
          {ControlKind::ListBox, IDC_EVENT_LOG, "", 126, 16, 162, 139,
           WS_BORDER | WS_VSCROLL | WS_TABSTOP},
          {ControlKind::StaticText, -1, "Event log (Diagnostic)", 172, 7, 71, 8, WS_GROUP},
          {ControlKind::PushButton, IDC_CLEAR_EVENT_LOG, "Clear Event Log", 29, 105, 64, 14,
           WS_TABSTOP},
          {ControlKind::Trackbar, IDC_TEMPERATURE_SLIDER, "", 7, 29, 110, 15,
           WS_TABSTOP | TBS_NOTICKS},
          {ControlKind::StaticText, -1, "0          Temperature           100", 14, 17, 100, 8,
           WS_GROUP},
          {ControlKind::Trackbar, IDC_HUMIDITY_SLIDER, "", 7, 75, 110, 15,
           WS_TABSTOP | TBS_NOTICKS},
          {ControlKind::StaticText, -1, "0             Humidity               100", 13, 63, 100,
           8, WS_GROUP},
      }};
  return dialogTemplate;
}

CVarnelDlg::CVarnelDlg() : ClientDialog(VarnelDialogTemplate()) {}

CVarnelDlg::~CVarnelDlg() = default;

const MessageMap& CVarnelDlg::GetMessageMap() const {
  static const MessageMap messageMap =
      MessageMap()
          .OnWmTimer(&CVarnelDlg::OnTimer)
          .OnBnClicked(IDC_CLEAR_EVENT_LOG, &CVarnelDlg::OnClearEventLog)
          .OnNotify(NM_CUSTOMDRAW, IDC_TEMPERATURE_SLIDER, &CVarnelDlg::OnCustomDrawTemperature)
          .OnNotify(NM_CUSTOMDRAW, IDC_HUMIDITY_SLIDER, &CVarnelDlg::OnCustomDrawHumidity);
  return messageMap;
}

void CVarnelDlg::PrepareSlider(CSliderCtrl* slider) {
  slider->SetRangeMin(kSliderMinimum, false);
  slider->SetRangeMax(kSliderMaximum, false);
  // Equals the starting m_nLastTemperature and m_nLastHumidity, so the first paint does not count
  // as a move.
  slider->SetPos(kSliderStart);
  slider->EnableWindow(false);
}

// Runs when the window opens and again on the way to IDOK; the argument is
// not needed since nothing is exchanged with members.
void CVarnelDlg::DoDataExchange(CDataExchange* /*pDX*/) {
  FindEventLog();
  m_pTemperatureSlider = GetDlgItem<CSliderCtrl>(IDC_TEMPERATURE_SLIDER);
  m_pHumiditySlider = GetDlgItem<CSliderCtrl>(IDC_HUMIDITY_SLIDER);

  PrepareSlider(m_pTemperatureSlider);
  PrepareSlider(m_pHumiditySlider);

  StartResolving(kResolveSentText, kResolveSendFailedText);
}

void CVarnelDlg::OnTimer(UINT_PTR nIDEvent) {
  if (nIDEvent == kResolveTimer) PollResolveReply();
}

void CVarnelDlg::OnServerConnected() { Log(kConnectedText); }

void CVarnelDlg::EnableControls() {
  m_pTemperatureSlider->EnableWindow(true);
  m_pHumiditySlider->EnableWindow(true);
}

void CVarnelDlg::OnCustomDrawTemperature(NMHDR* /*pNMHDR*/, LRESULT* /*pResult*/) {
  PublishIfMoved(m_pTemperatureSlider, m_nLastTemperature, ens::kTemperatureEvent);
}

void CVarnelDlg::OnCustomDrawHumidity(NMHDR* /*pNMHDR*/, LRESULT* /*pResult*/) {
  PublishIfMoved(m_pHumiditySlider, m_nLastHumidity, ens::kHumidityEvent);
}

// Repaints also arrive without movement, so the comparison decides. With lastPosition 50 and the
// slider at 53, "53" goes out and 53 is kept; further repaints at 53 return early. lastPosition
// refers to the caller's member, which keeps the two sliders apart.
void CVarnelDlg::PublishIfMoved(CSliderCtrl* slider, int& lastPosition, const char* eventName) {
  // Leaves lastPosition alone, so a position passed over here still counts as new once connected.
  if (!m_locator.IsConnected()) return;
  const int position = slider->GetPos();
  if (position == lastPosition) return;
  // Taken before sending: a failed send is not repeated for this position.
  lastPosition = position;
  // Room for the longest 32-bit int: the 11 characters of -2147483648 and the terminating null.
  char value[12];
  std::snprintf(value, sizeof value, "%d", position);
  PublishEvent(eventName, value);
  // Runs inside the notification handler, so positions passed during the pause are skipped: the
  // next repaint sends just the one it finds.
  ws::Sleep(kPublishPauseMs);
}

void CVarnelDlg::PublishEvent(const char* name, const char* value) {
  if (!m_locator.IsConnected()) return;
  const ens::EnsMessage message =
      ens::MakeEnsMessage(ens::EnsMessageType::Publish, name, value, m_locator.LocalAddress());
  const int sent = ws::send(m_locator.ServerSocket(), &message, sizeof message, 0);
  if (sent > 0) {
    const std::string line = std::string("Published Event:") + name + " Value:" + value;
    Log(line.c_str());
  }
}
