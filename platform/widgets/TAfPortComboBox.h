// The port list: a drop-down list of "COM n" for every port from 1 to MaxComPorts that exists
// (free or in use), found by probing each number through the port map. The list is built when
// it is created and again after every choice. A choice by the operator (mouse or keyboard;
// never a selection made from code) hands the port number to the bound port component, opens
// the port at once if it is closed, rebuilds the list and selects the chosen entry again.
//
// Opening the list (a click, F4, Alt+Down) builds it again as well, so that an adapter plugged
// in after start can be chosen without a restart; that rebuild only looks: it keeps the entry
// shown, hands nothing to the port component and opens nothing. An empty list opens the same
// way and shows whatever has come. Each entry's tooltip is the port map's description of the
// port as found at the last build: its path, where that leads, and its state.
#pragma once

#include "platform/serial/PortMap.h"

#include <QComboBox>

#include <vector>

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
    // Builds the list anew and keeps the entry shown: the same port number stays the current
    // entry, still listed (with its new state) even when its device has gone, so that what the
    // connect button will use never changes behind the operator's back. With no entry shown,
    // none is shown afterwards.
    void RebuildKeepingShown();
    // The port number of the selected entry, 0 when none is selected.
    int SelectedPortNumber() const;
    // The index of the entry for port `number`, -1 when it is not listed.
    int IndexOfPort(int number) const;

    void showPopup() override;

private:
    void choose(int index);
    // Makes the entries those of `ports` (in ascending order), changing only what differs.
    void fill(const std::vector<PortProbe>& ports);

    TAfComPort* comPort_ = nullptr;
};

} // namespace velmor
