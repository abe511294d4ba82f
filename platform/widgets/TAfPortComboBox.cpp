#include "platform/widgets/TAfPortComboBox.h"

#include "platform/serial/ErrorPath.h"
#include "platform/serial/TAfComPort.h"

#include <exception>

namespace velmor {

namespace {
// Every port from 1 to `max` that exists, in ascending order, and port `keep` whatever its
// state (0 keeps none).
std::vector<PortProbe> survey(int max, int keep) {
    std::vector<PortProbe> ports;
    const PortMap& map = PortMap::Current();
    SharedProbeFacts shared;
    shared.KeepVerdicts = true; // the list is built again each time it is opened
    for (int number = 1; number <= max; ++number) {
        PortProbe probe = map.Probe(number, &shared);
        if (probe.Exists() || number == keep)
            ports.push_back(std::move(probe));
    }
    return ports;
}
} // namespace

TAfPortComboBox::TAfPortComboBox(QWidget* parent) : QComboBox(parent) {
    setEditable(false);
    BuildList();
    connect(this, &QComboBox::activated, this,
            [this](int index) { Guarded([&] { choose(index); }); });
}

void TAfPortComboBox::BuildList() {
    setCurrentIndex(-1);
    fill(survey(MaxComPorts, 0));
    setCurrentIndex(-1); // entries put into an empty list select the first of them
}

void TAfPortComboBox::RebuildKeepingShown() {
    const int shown = SelectedPortNumber();
    fill(survey(MaxComPorts, shown));
    setCurrentIndex(shown == 0 ? -1 : IndexOfPort(shown));
}

void TAfPortComboBox::fill(const std::vector<PortProbe>& ports) {
    // In place rather than cleared and refilled: the entry shown is never taken out, so it
    // stays the current one without being selected again.
    int row = 0;
    for (const PortProbe& port : ports) {
        while (row < count() && itemData(row).toInt() < port.Number)
            removeItem(row);
        if (row == count() || itemData(row).toInt() != port.Number)
            insertItem(row, QStringLiteral("COM %1").arg(port.Number), port.Number);
        setItemData(row, port.Describe(), Qt::ToolTipRole);
        ++row;
    }
    while (count() > row)
        removeItem(row);
}

void TAfPortComboBox::showPopup() {
    Guarded([this] { RebuildKeepingShown(); });
    QComboBox::showPopup(); // a list still empty has nothing to show
}

int TAfPortComboBox::SelectedPortNumber() const {
    return currentIndex() < 0 ? 0 : currentData().toInt();
}

int TAfPortComboBox::IndexOfPort(int number) const {
    return findData(number);
}

void TAfPortComboBox::choose(int index) {
    const int number = itemData(index).toInt();
    std::exception_ptr failure;
    if (comPort_) {
        try {
            comPort_->SetComNumber(static_cast<quint16>(number));
            if (!comPort_->Active())
                comPort_->OpenPort();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // The list is built again whether or not the port opened, then the error is shown.
    BuildList();
    const int again = IndexOfPort(number);
    setCurrentIndex(again >= 0 ? again : (count() > 0 ? 0 : -1));
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace velmor
