/*
 * Runs the consumer dialog from finding the server to showing updates. Filling in the controls
 * starts the resolve request, and the resolve timer then polls for its reply. Once a server
 * connection exists, a second timer drives reading: each tick collects bytes into one fixed-size
 * record buffer, and a complete record is decoded, logged and copied to its value box. The two
 * toggle buttons share one routine, driven by a constant row of member pointers for each event.
 * The socket belongs to the locator, which the sending, receiving and error paths all go through.
 */
#include "consumer/telvane_dlg.h"

#include <sys/socket.h>

#include <cstring>
#include <optional>
#include <string>

#include "platform/winsock.h"

// The template is a function-local static, built on the first call, so the reference handed to the
// base class constructor stays valid for the life of the dialog.
const DialogTemplate& OstrumDialogTemplate() {
  constexpr unsigned kButton = WS_TABSTOP;
  constexpr unsigned kValueBox = WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL | WS_EX_RIGHT;
  constexpr unsigned kLabel = WS_GROUP;
  // No WS_SYSMENU: the caption bar has no close box.
  static const DialogTemplate dialogTemplate{
      IDD_OSTRUM_DIALOG,
      kOstrumCaption,
      0, 0, 365, 161,
      "MS Shell Dlg",
      8,
      0,
      {
          {ControlKind::PushButton, IDCANCEL, "Done", 40, 140, 75, 14, kButton},
          {ControlKind::ListBox, IDC_EVENT_LOG, "", 163, 15, 196, 139,
           WS_BORDER | WS_VSCROLL | WS_TABSTOP},
          {ControlKind::StaticText, -1, "Event log (Diagnostic)", 216, 6, 71, 8, kLabel},
          {ControlKind::PushButton, IDC_SUBSCRIBE_TEMPERATURE, kSubscribeTemperatureCaption, 4,
           14, 153, 14, kButton},
          {ControlKind::PushButton, IDC_SUBSCRIBE_HUMIDITY, kSubscribeHumidityCaption, 4, 65,
           153, 14, kButton},
          {ControlKind::PushButton, IDC_CLEAR_EVENT_LOG, "Clear Event Log", 40, 117, 75, 14,
           kButton},
          {ControlKind::StaticText, -1, "Temperature", 63, 38, 42, 8, kLabel},
          {ControlKind::StaticText, -1, "Humidity", 70, 90, 28, 8, kLabel},
          {ControlKind::EditBox, IDC_TEMPERATURE_VALUE, "", 116, 37, 40, 14, kValueBox},
          {ControlKind::EditBox, IDC_HUMIDITY_VALUE, "", 116, 88, 40, 14, kValueBox},
      }};
  return dialogTemplate;
}

// Each row binds an event name to the members that hold its state, so the toggle code needs no
// branch per event. The captions name the next click's action: while subscribed, the button offers
// to unsubscribe.
const CTelvaneDlg::SubscriptionRow CTelvaneDlg::kTemperatureRow{
    ens::kTemperatureEvent,
    &CTelvaneDlg::m_bTemperatureSubscribed,
    &CTelvaneDlg::m_pTemperatureButton,
    &CTelvaneDlg::m_pTemperatureValue,
    kUnsubscribeTemperatureCaption,
    kSubscribeTemperatureCaption,
};

const CTelvaneDlg::SubscriptionRow CTelvaneDlg::kHumidityRow{
    ens::kHumidityEvent,
    &CTelvaneDlg::m_bHumiditySubscribed,
    &CTelvaneDlg::m_pHumidityButton,
    &CTelvaneDlg::m_pHumidityValue,
    kUnsubscribeHumidityCaption,
    kSubscribeHumidityCaption,
};

CTelvaneDlg::CTelvaneDlg() : ClientDialog(OstrumDialogTemplate()) {}

CTelvaneDlg::~CTelvaneDlg() = default;

const MessageMap& CTelvaneDlg::GetMessageMap() const {
  static const MessageMap messageMap =
      MessageMap()
          .OnWmTimer(&CTelvaneDlg::OnTimer)
          .OnBnClicked(IDC_SUBSCRIBE_TEMPERATURE, &CTelvaneDlg::OnSubscribeTemperature)
          .OnBnClicked(IDC_SUBSCRIBE_HUMIDITY, &CTelvaneDlg::OnSubscribeHumidity)
          .OnBnClicked(IDC_CLEAR_EVENT_LOG, &CTelvaneDlg::OnClearEventLog);
  return messageMap;
}

// The lookups must come first, because the lines below and the later handlers use these pointers
// without a null check. Both toggles stay disabled until EnableControls runs.
void CTelvaneDlg::DoDataExchange(CDataExchange* /*pDX*/) {
  FindEventLog();
  m_pTemperatureButton = GetDlgItem<CButton>(IDC_SUBSCRIBE_TEMPERATURE);
  m_pHumidityButton = GetDlgItem<CButton>(IDC_SUBSCRIBE_HUMIDITY);
  m_pTemperatureValue = GetDlgItem<CEdit>(IDC_TEMPERATURE_VALUE);
  m_pHumidityValue = GetDlgItem<CEdit>(IDC_HUMIDITY_VALUE);

  m_pTemperatureButton->EnableWindow(false);
  m_pHumidityButton->EnableWindow(false);

  // Ostrum does not look at the result: a lost request shows only as silence.
  StartResolving(kResolveSentText, kResolveSentText);
}

void CTelvaneDlg::OnServerConnected() {
  ws::u_long nonBlocking = 1;
  if (ws::ioctlsocket(m_locator.ServerSocket(), FIONBIO, &nonBlocking) == ws::SOCKET_ERROR) {
    Log(kNonBlockingFailedText);
  }
  m_nTimer = SetTimer(kReceiveTimer, kTimerPeriodMs);
  Log(kConnectedText);
}

void CTelvaneDlg::EnableControls() {
  m_pTemperatureButton->EnableWindow(true);
  m_pHumidityButton->EnableWindow(true);
}

// Both timers arrive here and are told apart by id; an unknown id is ignored.
void CTelvaneDlg::OnTimer(UINT_PTR nIDEvent) {
  switch (nIDEvent) {
    case kReceiveTimer:
      ReceiveUpdate();
      break;
    case kResolveTimer:
      PollResolveReply();
      break;
    default:
      break;
  }
}

void CTelvaneDlg::OnSubscribeTemperature() { ToggleSubscription(kTemperatureRow); }

void CTelvaneDlg::OnSubscribeHumidity() { ToggleSubscription(kHumidityRow); }

// Flips one event's state and tells the server. From unsubscribed, a click sets the flag, shows
// the unsubscribe caption and sends Subscribe; the next click reverses all three and also empties
// the value box, so no old reading stays on show.
void CTelvaneDlg::ToggleSubscription(const SubscriptionRow& row) {
  ens::EnsMessage message =
      ens::MakeEnsMessage(ens::EnsMessageType::Subscribe, row.eventName, "", m_locator.LocalAddress());

  // The flag and caption follow the click whatever becomes of the send.
  bool& subscribed = this->*row.flag;
  CButton* const button = this->*row.button;
  if (!subscribed) {
    subscribed = true;
    message.messageType = static_cast<std::uint8_t>(ens::EnsMessageType::Subscribe);
    button->SetWindowText(row.subscribedCaption);
  } else {
    button->SetWindowText(row.unsubscribedCaption);
    subscribed = false;
    message.messageType = static_cast<std::uint8_t>(ens::EnsMessageType::Unsubscribe);
    (this->*row.valueBox)->SetWindowText("");
  }

  if (!m_locator.IsConnected()) return;
  const int sent = ws::send(m_locator.ServerSocket(), &message, sizeof message, 0);
  if (sent > 0) Log(kMessageSentText);
}

void CTelvaneDlg::ReceiveUpdate() {
  if (!m_locator.IsConnected()) return;

  // Never more than the rest of the current record, so the next one stays
  // in the socket for the next tick. MSG_DONTWAIT keeps the tick from
  // waiting even if the socket could not be made non-blocking.
  const std::size_t wanted = sizeof m_recordBuffer - m_nRecordBytes;
  // Reads on from where the last tick stopped. If 50 of a record's 120 bytes are already held,
  // this asks for at most 70 and stores them from offset 50.
  const int received = ws::recv(m_locator.ServerSocket(), m_recordBuffer + m_nRecordBytes,
                                static_cast<int>(wanted), MSG_DONTWAIT);
  if (received == ws::SOCKET_ERROR) {
    const int code = ws::WSAGetLastError();
    // Nothing has arrived yet, which is the normal idle case; a partly received record stays in
    // the buffer.
    if (code == ws::WSAEWOULDBLOCK) return;
    Log(kReceiveFailedText);
    HandleConnectionError(code);
    return;
  }
  if (received == 0) return;  // the server closed its side; stay open

  m_nRecordBytes += static_cast<std::size_t>(received);
  if (m_nRecordBytes < sizeof m_recordBuffer) return;
  // Reset before decoding, so the next tick starts a new record at offset 0 whether or not this
  // one yields an update.
  m_nRecordBytes = 0;

  ens::EnsMessage message;
  // Copying the bytes into a real record avoids reading the byte buffer through a pointer of
  // another type.
  std::memcpy(&message, m_recordBuffer, sizeof message);
  if (const std::optional<ens::EventUpdate> update = ens::ReadUpdate(message)) ShowUpdate(*update);
}

// Logs every update it is given, but only the two known event names reach a value box.
void CTelvaneDlg::ShowUpdate(const ens::EventUpdate& update) {
  const std::string line = std::string(kUpdateReceivedPrefix) + update.eventName +
                           kUpdateValueSeparator + update.eventValue;
  Log(line.c_str());

  const char* value = update.eventValue.c_str();
  if (update.eventName == ens::kTemperatureEvent) m_pTemperatureValue->SetWindowText(value);
  if (update.eventName == ens::kHumidityEvent) m_pHumidityValue->SetWindowText(value);
}

// Only codes that mean the connection is gone close the locator and then end the dialog through
// OnCancel.
void CTelvaneDlg::HandleConnectionError(int code) {
  switch (code) {
    case ws::WSAENETRESET:
    case ws::WSAECONNABORTED:
    case ws::WSAECONNRESET:
    case ws::WSAESHUTDOWN:
    case ws::WSAETIMEDOUT:
      m_locator.Close();
      OnCancel();
      break;
    default:
      // Not a lost connection: the next tick tries again.
      break;
  }
}
