// Varnel's application object.
#pragma once

#include "platform/app.h"

class CVarnelApp : public CWinApp {
 public:
  bool InitInstance() override;
};

extern CVarnelApp theApp;
