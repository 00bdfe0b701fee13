// Varnel's main window: two sliders whose changes are published to the ENS
// server once it has been found and connected, an event log, and the
// Clear Event Log and Done buttons.
#pragma once

#include "notification_core/client_dialog.h"
#include "platform/dialog.h"

inline constexpr int IDD_VARNEL_DIALOG = 102;
inline constexpr int IDC_TEMPERATURE_SLIDER = 1005;
inline constexpr int IDC_HUMIDITY_SLIDER = 1006;

inline constexpr int kSliderMinimum = 0;
inline constexpr int kSliderMaximum = 100;
inline constexpr int kSliderStart = 50;
// The pause after every publish; it also caps publishing at one record per
// 200 ms for both sliders together.
inline constexpr unsigned kPublishPauseMs = 200;

// Dialog template 102.
const DialogTemplate& VarnelDialogTemplate();

class CVarnelDlg : public ClientDialog {
 public:
  CVarnelDlg();
  ~CVarnelDlg() override;

 protected:
  const MessageMap& GetMessageMap() const override;
  void DoDataExchange(CDataExchange* pDX) override;

  void OnTimer(UINT_PTR nIDEvent);
  // Logs the connection.
  void OnServerConnected() override;
  // Enables both sliders.
  void EnableControls() override;
  void OnCustomDrawTemperature(NMHDR* pNMHDR, LRESULT* pResult);
  void OnCustomDrawHumidity(NMHDR* pNMHDR, LRESULT* pResult);

  void PublishEvent(const char* name, const char* value);

  int m_nLastTemperature = kSliderStart;
  int m_nLastHumidity = kSliderStart;
  CSliderCtrl* m_pTemperatureSlider = nullptr;
  CSliderCtrl* m_pHumiditySlider = nullptr;

 private:
  // The change hook both sliders share: publishes the slider's position when
  // it differs from the last one taken, then pauses.
  void PublishIfMoved(CSliderCtrl* slider, int& lastPosition, const char* eventName);
  static void PrepareSlider(CSliderCtrl* slider);
};
