#include "tester/Form1.h"

#include "platform/serial/ErrorPath.h"
#include "platform/widgets/Application.h"
#include "protocol/Tenths.h"

namespace velmor::tester {

TForm1::TForm1(QWidget* parent) : TForm(parent), Timer1(new QTimer(this)), line_(AfComPort1) {
    setupUi(this);
    PrepareForm(AfPortComboBox1);
    Timer1->setInterval(PollPeriodMs);
    Timer1->setTimerType(Qt::PreciseTimer);
    decimalSeparator_ = LocaleDecimalSeparator().toStdString();

    OnEvent(Button1, &QPushButton::clicked, [this] { Button1Click(); });
    // Bound to every change of state, from code as well as from a click.
    OnEvent(CheckBox1, &QCheckBox::toggled, [this] { CheckBox1Click(); });
    OnEvent(CheckBox2, &QCheckBox::toggled, [this] { CheckBox2Click(); });
    OnEvent(Timer1, &QTimer::timeout, [this] { Timer1Timer(); });
    OnEvent(AfComPort1, &TAfComPort::OnDataRecived,
            [this](QObject*, int count) { AfComPort1DataRecived(count); });
    Guarded([this] { FormCreate(); });
}

void TForm1::FormCreate() {
    if (AfPortComboBox1->count() > 0)
        AfPortComboBox1->setCurrentIndex(0);
    CheckBox1->setEnabled(false);
    CheckBox2->setEnabled(false);
}

void TForm1::Button1Click() {
    if (Connected) {
        DisconnectSteps();
        return;
    }
    AfComPort1->SetComNumber(static_cast<quint16>(AfPortComboBox1->SelectedPortNumber()));
    AfComPort1->OpenPort();
    CheckBox1->setEnabled(true);
    CheckBox2->setEnabled(true);
    AfPortComboBox1->setEnabled(false);
    ComboBox1->setEnabled(false);
    ComboBox2->setEnabled(false);
    RequestFrame[AddressOffset] = static_cast<Byte>(ComboBox2->currentText().toUInt(nullptr, 16));
    Button1->setText(DisconnectCaption());
    Connected = true;
    CommandPending = false; // a command left from the last connection is dropped
    Timer1->start();
}

void TForm1::DisconnectSteps() {
    Button1->setText(ConnectCaption());
    AfComPort1->ClosePort();
    Connected = false;
    CheckBox1->setEnabled(false);
    CheckBox2->setEnabled(false);
    AfPortComboBox1->setEnabled(true);
    ComboBox1->setEnabled(true);
    ComboBox2->setEnabled(true);
    Timer1->stop();
    SetCaption(Label3, QStringLiteral("-"));
    SetCaption(Label4, QStringLiteral("-"));
}

void TForm1::CRC() {
    SealFrame(RequestFrame.data(), RequestFrame.size());
}

void TForm1::relayBoxClick(QCheckBox* box, Byte bit) {
    CommandPending = true;
    if (box->isChecked())
        RelayState |= bit;
    else
        RelayState &= static_cast<Byte>(~bit);
    CRC();
}

void TForm1::CheckBox1Click() {
    relayBoxClick(CheckBox1, StateRelay1);
}
void TForm1::CheckBox2Click() {
    relayBoxClick(CheckBox2, StateRelay2);
}

void TForm1::Timer1Timer() {
    RxCount = 0;
    RequestFrame[CommandOffset] = CommandPending ? RelayState : PollCommand;
    CRC();
    line_->WriteBytes(RequestFrame.data(), static_cast<int>(RequestFrame.size()));
}

void TForm1::AfComPort1DataRecived(int Count) {
    AppendReceived(*line_, Count, RxBuffer, RxCount);
    if (!CommandPending) {
        if (RxCount < static_cast<std::int32_t>(StatusFrameLength))
            return;
        if (!ChecksumHolds(RxBuffer.data(), StatusFrameLength))
            return;
        SetCaption(Label3, tenths(GetBigEndian16(&RxBuffer[HumidityOffset])));
        SetCaption(Label4, tenths(GetBigEndian16(&RxBuffer[TemperatureOffset])));
        RelayState = RxBuffer[StatusStateOffset];
        SetCaption(Label7, QString());
        // Each may run its box's click handler, nested, before the next line.
        CheckBox1->setChecked(RelayState & StateRelay1);
        CheckBox2->setChecked(RelayState & StateRelay2);
        return;
    }
    if (RxCount < static_cast<std::int32_t>(AckFrameLength))
        return;
    if (ChecksumHolds(RxBuffer.data(), AckFrameLength) && RxBuffer[AckStateOffset] == RelayState)
        SetCaption(Label7, QStringLiteral("Ответ получен"));
    CommandPending = false;
}

QString TForm1::tenths(std::uint16_t value) const {
    return QString::fromStdString(TenthsText(value, decimalSeparator_));
}

void TForm1::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LocaleChange)
        decimalSeparator_ = LocaleDecimalSeparator().toStdString();
    QWidget::changeEvent(event);
}

} // namespace velmor::tester
