// Ostrum's main dialog: two toggle buttons that subscribe to the two events,
// a value box beside each, and the event log in which every update appears.
#pragma once

#include <cstddef>
#include <cstdint>

#include "notification_core/client_dialog.h"
#include "notification_core/wire_records.h"
#include "platform/dialog.h"

// Resource ids of dialog 102 and its own controls (the event log's are shared).
inline constexpr int IDD_OSTRUM_DIALOG = 102;
inline constexpr int IDC_SUBSCRIBE_TEMPERATURE = 1001;
inline constexpr int IDC_SUBSCRIBE_HUMIDITY = 1003;
inline constexpr int IDC_TEMPERATURE_VALUE = 1005;
inline constexpr int IDC_HUMIDITY_VALUE = 1006;

inline constexpr UINT_PTR kReceiveTimer = 1;  // the update poll, kTimerPeriodMs apart

inline constexpr char kOstrumCaption[] = "Ostrum   ***CONSUMER***";
inline constexpr char kSubscribeTemperatureCaption[] = "Subscribe to Temperature Change events";
inline constexpr char kUnsubscribeTemperatureCaption[] =
    "UnSubscribe to Temperature Change events";
inline constexpr char kSubscribeHumidityCaption[] = "Subscribe to Humidity Change events";
inline constexpr char kUnsubscribeHumidityCaption[] = "UnSubscribe to Humidity Change events";

inline constexpr char kMessageSentText[] = "Message sent to ENS Service";
inline constexpr char kReceiveFailedText[] = "Receive failed";
inline constexpr char kNonBlockingFailedText[] = "***Failed to set socket mode to non-blocking";
inline constexpr char kUpdateReceivedPrefix[] = "Update received   Event:";
inline constexpr char kUpdateValueSeparator[] = "   Value:";

// Dialog template 102 of Ostrum.
const DialogTemplate& OstrumDialogTemplate();

class CTelvaneDlg : public ClientDialog {
 public:
  CTelvaneDlg();
  ~CTelvaneDlg() override;

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  const MessageMap& GetMessageMap() const override;

  void OnTimer(UINT_PTR nIDEvent);
  void OnSubscribeTemperature();
  void OnSubscribeHumidity();
  // Ends the dialog when code says the connection is lost.
  void HandleConnectionError(int code);
  // Makes the connected socket non-blocking, starts the receive timer and
  // logs.
  void OnServerConnected() override;
  // Enables both toggles.
  void EnableControls() override;

  bool m_bTemperatureSubscribed = false;
  bool m_bHumiditySubscribed = false;
  CButton* m_pTemperatureButton = nullptr;
  CButton* m_pHumidityButton = nullptr;
  CEdit* m_pTemperatureValue = nullptr;
  CEdit* m_pHumidityValue = nullptr;

 private:
  // What tells the two toggles apart.
  struct SubscriptionRow {
    const char* eventName;
    bool CTelvaneDlg::*flag;
    CButton* CTelvaneDlg::*button;
    CEdit* CTelvaneDlg::*valueBox;
    const char* subscribedCaption;
    const char* unsubscribedCaption;
  };
  static const SubscriptionRow kTemperatureRow;
  static const SubscriptionRow kHumidityRow;

  void ToggleSubscription(const SubscriptionRow& row);
  // One tick of the receive timer: takes at most one record off the stream.
  void ReceiveUpdate();
  void ShowUpdate(const ens::EventUpdate& update);

  // TCP may hand a record over in pieces: the bytes of the record in
  // progress wait here until all 120 have come.
  std::uint8_t m_recordBuffer[sizeof(ens::EnsMessage)] = {};
  std::size_t m_nRecordBytes = 0;
};
