// Ostrum's application object: runs the consumer dialog and ends with it.
#pragma once

#include "platform/app.h"

class COstrumApp : public CWinApp {
 public:
  bool InitInstance() override;
  const char* Summary() const override {
    return "Ostrum, the ENS consumer: finds the ENS server through the Directory Service,\n"
           "subscribes to Temperature and Humidity changes and shows each update.";
  }
};

extern COstrumApp theApp;
