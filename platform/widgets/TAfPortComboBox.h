// The port list: a drop-down list of "COM n" for every port from 1 to MaxComPorts that exists
// (free or in use), found by probing each number through the port map. The list is built when
// it is created and again after every choice. A choice by the operator (mouse or keyboard;
// never a selection made from code) hands the port number to the bound port component, opens
// the port at once if it is closed, rebuilds the list and selects the chosen entry again.
// Each entry's tooltip names its device and the state found ("/dev/ttyUSB0 (in use)").
#pragma once

#include "platform/serial/PortMap.h"

#include <QComboBox>

namespace velmor {

class TAfComPort;

class TAfPortComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit TAfPortComboBox(QWidget* parent = nullptr);

    int MaxComPorts = PortMap::MaxComPorts;

    void SetComPort(TAfComPort* port) { comPort_ = port; }
    TAfComPort* ComPort() const { return comPort_; }

    // Builds the list anew; afterwards no entry is selected.
    void BuildList();
    // The port number of the selected entry, 0 when none is selected.
    int SelectedPortNumber() const;
    // The index of the entry for port `number`, -1 when it is not listed.
    int IndexOfPort(int number) const;

private:
    void choose(int index);

    TAfComPort* comPort_ = nullptr;
};

} // namespace velmor
