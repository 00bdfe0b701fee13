// Varnel's application object.
#pragma once

#include "platform/app.h"

class CVarnelApp : public CWinApp {
 public:
  // The dialog's whole modal run happens inside this call, which then returns what
  // RunClientInstance gives.
  bool InitInstance() override;
  const char* Summary() const override {
    return "Varnel, the ENS publisher: finds the ENS server through the Directory Service and\n"
           "publishes each move of its Temperature and Humidity sliders.";
  }
};

extern CVarnelApp theApp;
