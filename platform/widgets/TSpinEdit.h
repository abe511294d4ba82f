// The spin edit: a one-line edit box with a pair of small arrow buttons, up above down, inside
// its right edge; the text area ends to the left of the buttons.
//
// The number is the text. Value is what the text reads as (SpinEditRules.h), never held to the
// bounds; a text that is not a number reads as MinValue. The text is read once whenever it
// changes, however it changes, and the number kept, so that reading Value (the emulator does on
// every poll) costs nothing. The bounds act only when the control writes a number (a step, the
// focus leaving the box, setting Value), and then only if they differ. Up and Down, as keys or as
// arrow buttons, step by Increment from the current value; a held arrow button repeats 400 ms after
// the press and every 100 ms after that, and pressing one moves the keyboard focus into the box.
// Typing lets through digits, signs, the locale's decimal separator and control keys other than
// Enter; anything else is refused with the refusal sound. Pasted text is not filtered. The whole
// text is selected when the box gets the focus other than by a click into it.
//
// The inner widgets carry object names so that windows and tests can reach them: "Edit" (the
// box), "UpButton" and "DownButton".
#pragma once

#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>

class QLineEdit;
class QToolButton;

namespace velmor {

class SpinEditBox;

class TSpinEdit : public QWidget {
    Q_OBJECT
    Q_PROPERTY(int MinValue READ MinValue WRITE SetMinValue)
    Q_PROPERTY(int MaxValue READ MaxValue WRITE SetMaxValue)
    Q_PROPERTY(int Value READ Value WRITE SetValue)
    Q_PROPERTY(int Increment READ Increment WRITE SetIncrement)
public:
    static constexpr int RepeatDelayMs = 400;
    static constexpr int RepeatIntervalMs = 100;

    explicit TSpinEdit(QWidget* parent = nullptr);
    ~TSpinEdit() override;

    int MinValue() const { return minValue_; }
    int MaxValue() const { return maxValue_; }
    // Changing a bound leaves the text as it is.
    void SetMinValue(int value) { minValue_ = value; }
    void SetMaxValue(int value) { maxValue_ = value; }

    // The current value, from the text as it is now.
    int Value() const { return textValue_.value_or(minValue_); }
    // Writes `value`: held to the bounds when they differ, shown in plain decimal.
    void SetValue(int value);

    int Increment() const { return increment_; }
    void SetIncrement(int value) { increment_ = value; }

    // What the up and down arrows do.
    void StepUp();
    void StepDown();

    QString Text() const;
    // Sets the text as it stands, unchecked, as pasting would.
    void SetText(const QString& text);

    QLineEdit* Edit() const;
    QToolButton* UpButton() const { return up_; }
    QToolButton* DownButton() const { return down_; }

    // The sound of a refused key. The default is the system's beep; an empty one restores it.
    using Sound = std::function<void()>;
    static Sound SetRefusalSound(Sound sound);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class SpinEditBox;

    void step(long long by);
    void leave();
    static void refuse();
    void readText(const QString& text);

    SpinEditBox* edit_;
    QToolButton* up_;
    QToolButton* down_;
    int minValue_ = 0;
    int maxValue_ = 0;
    int increment_ = 1;
    // What the text reads as; nothing when it is not a number, which then follows MinValue.
    std::optional<std::int32_t> textValue_;
};

} // namespace velmor
