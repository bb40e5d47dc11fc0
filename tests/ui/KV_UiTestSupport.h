#pragma once

// Helpers of the desktop tests: sequence files for real searches, a recorder of the messages
// the program shows, a worker that holds an index build at a point the test chooses, and the
// user's side of the file dialogs and of file drops.

#include "platform/KV_Platform.h"
#include "sequence/KV_SequenceHandler.h"
#include "ui/KV_QtPlatform.h"
#include "ui/KV_UiSettings.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMimeData>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QtTest>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace uitest {

inline void WriteText(const QString& aFileName, const std::string& aText)
{
    QFile file(aFileName);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(aText.data(), static_cast<qint64>(aText.size()));
}

inline QStringList ReadLines(const QString& aFileName)
{
    QFile file(aFileName);
    if (!file.open(QIODevice::ReadOnly)) {
        return {QStringLiteral("<missing>")};
    }
    return QString::fromUtf8(file.readAll()).split(QStringLiteral("\r\n"));
}

inline std::string RandomBases(std::mt19937& aRandom, std::size_t aLength)
{
    static const char bases[] = "ACGT";
    std::string text(aLength, 'A');
    for (char& c : text) {
        c = bases[aRandom() % 4];
    }
    return text;
}

// A genome, reads cut from it (both strands) and a query cut from its middle, as FASTA files.
struct TSearchData
{
    QString Reads;
    QString Query;
    // Byte position of every read's header line, and the reads' names.
    std::vector<int64_t> ReadPositions;
    std::vector<std::string> ReadNames;
};

inline TSearchData
MakeSearchData(const QString& aFolder, int aReadCount = 300, std::size_t aReadLength = 100)
{
    InitializeLookUpTables();
    std::mt19937 random(20240611);
    const std::string genome = RandomBases(random, 4000);
    TSearchData data;
    data.Reads = aFolder + "/reads.fa";
    data.Query = aFolder + "/query.fa";
    std::string reads;
    for (int i = 0; i < aReadCount; ++i) {
        const std::size_t start = random() % (genome.size() - aReadLength);
        std::string read = genome.substr(start, aReadLength);
        const bool reverse = random() % 2 == 1;
        if (reverse) {
            read = Bit8StringToBit8RevCompString(read);
        }
        const std::string name = "read_" + std::to_string(i) +
                                 " origin=" + std::to_string(start + 1) +
                                 (reverse ? " strand=-" : " strand=+");
        data.ReadPositions.push_back(static_cast<int64_t>(reads.size()));
        data.ReadNames.push_back(name);
        reads += ">" + name + "\n" + read.substr(0, 60) + "\n" + read.substr(60) + "\n";
    }
    WriteText(data.Reads, reads);
    WriteText(data.Query, ">query origin=1801\n" + genome.substr(1800, 300) + "\n");
    return data;
}

// A database of more than 10,000 short records: building its index asks the host to process its
// pending messages (ProcessMessages) on the search thread.
inline QString MakeLargeDatabase(const QString& aFolder)
{
    std::mt19937 random(77);
    std::string text;
    for (int i = 0; i < 10'200; ++i) {
        text += ">r" + std::to_string(i) + "\n" + RandomBases(random, 40) + "\n";
    }
    const QString name = aFolder + "/large.fa";
    WriteText(name, text);
    return name;
}

// Every message the program shows: Raw holds the texts as the program asked for them (any
// thread), Shown those that reached the message box on the UI thread, with "\n" line breaks.
class TMessageRecorder
{
public:
    TMessageRecorder()
    {
        InstallQtPlatformHooks();
        SetShowMessageHook([this](const std::string& aText) {
            {
                std::lock_guard lock(fMutex);
                fRaw.push_back(aText);
            }
            ShowUiMessage(aText);
        });
        SetMessagePresenter([this](const QString& aText) {
            Shown.append(aText);
            ShownOnUiThread = ShownOnUiThread && QThread::currentThread() == qApp->thread();
        });
    }
    ~TMessageRecorder()
    {
        ResetMessagePresenter();
        ResetPlatformHooks();
    }
    TMessageRecorder(const TMessageRecorder&) = delete;
    TMessageRecorder& operator=(const TMessageRecorder&) = delete;

    std::vector<std::string> Raw() const
    {
        std::lock_guard lock(fMutex);
        return fRaw;
    }

    QStringList Shown;
    bool ShownOnUiThread = true;

private:
    mutable std::mutex fMutex;
    std::vector<std::string> fRaw;
};

// Holds the next index build on its search thread at its first ProcessMessages call until
// Release; meanwhile the UI thread goes on.
class TIndexBuildGate
{
public:
    TIndexBuildGate()
    {
        SetProcessMessagesHook([this] {
            if (QThread::currentThread() == qApp->thread()) {
                return;
            }
            std::unique_lock lock(fMutex);
            fReached = true;
            fOpen.wait(lock, [this] { return fReleased; });
        });
    }
    ~TIndexBuildGate()
    {
        Release();
        SetProcessMessagesHook(&ProcessMessagesOnUiThread);
    }
    TIndexBuildGate(const TIndexBuildGate&) = delete;
    TIndexBuildGate& operator=(const TIndexBuildGate&) = delete;

    bool Reached()
    {
        std::lock_guard lock(fMutex);
        return fReached;
    }
    void Release()
    {
        {
            std::lock_guard lock(fMutex);
            fReleased = true;
        }
        fOpen.notify_all();
    }

private:
    std::mutex fMutex;
    std::condition_variable fOpen;
    bool fReached = false;
    bool fReleased = false;
};

// Acts as the user on aDialog as soon as it shows (it runs modally from the handler that the
// test triggers next).
inline void WhenDialogShows(QFileDialog* aDialog, std::function<void(QFileDialog&)> aAction)
{
    auto* timer = new QTimer(aDialog);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, aDialog, [timer, aDialog, aAction] {
        if (aDialog->isVisible()) {
            timer->stop();
            timer->deleteLater();
            aAction(*aDialog);
        }
    });
    timer->start();
}

// Types aNames into the dialog's name field (quoted when several) and confirms with Enter.
// On a loaded machine the dialog may still be reading its folder, or a completion list shows up
// late and takes the Enter for its own entry: the list is closed, the names typed again and
// Enter pressed again, for up to 10 s; then the dialog is cancelled, so that a test fails
// instead of waiting for ever.
inline void ChooseFiles(QFileDialog& aDialog, const QStringList& aNames)
{
    QString text;
    if (aNames.size() == 1) {
        text = aNames.front();
    } else {
        for (const QString& name : aNames) {
            text += QLatin1Char('"') + name + QStringLiteral("\" ");
        }
    }
    auto* edit = aDialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    QVERIFY(edit != nullptr);
    text = text.trimmed();
    const QDeadlineTimer deadline(10000);
    while (aDialog.isVisible() && !deadline.hasExpired()) {
        if (QWidget* popup = QApplication::activePopupWidget()) {
            popup->close();
        }
        if (edit->text() != text) {
            edit->setText(text);
        }
        QTest::keyClick(edit, Qt::Key_Return);
        if (aDialog.isVisible()) {
            QTest::qWait(50);
        }
    }
    if (aDialog.isVisible()) {
        aDialog.reject();
        QFAIL("the file dialog did not take the typed names");
    }
}

// The settings that the program remembers go to a file of their own in a temporary folder,
// never to the user's; every sandbox starts empty.
class TSettingsSandbox
{
public:
    TSettingsSandbox() { UseSettingsFile(fFolder.filePath(QStringLiteral("varnelle.ini"))); }
    ~TSettingsSandbox() { UseSettingsFile({}); }
    TSettingsSandbox(const TSettingsSandbox&) = delete;
    TSettingsSandbox& operator=(const TSettingsSandbox&) = delete;

private:
    QTemporaryDir fFolder;
};

inline QMimeData* FileDrag(const QStringList& aFileNames)
{
    auto* data = new QMimeData;
    QList<QUrl> urls;
    for (const QString& name : aFileNames) {
        urls.append(QUrl::fromLocalFile(name));
    }
    data->setUrls(urls);
    return data;
}

// Drags aData over aTarget and drops it, as the desktop would; returns whether the drop was
// accepted and with which action.
inline bool DropOn(QWidget* aTarget, QMimeData* aData, Qt::DropAction* aAction = nullptr)
{
    const QPoint point(aTarget->width() / 2, aTarget->height() / 2);
    const Qt::DropActions actions = Qt::CopyAction | Qt::LinkAction;
    QDragEnterEvent enter(point, actions, aData, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(aTarget, &enter);
    if (!enter.isAccepted()) {
        delete aData;
        return false;
    }
    QDragMoveEvent move(point, actions, aData, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(aTarget, &move);
    QDropEvent drop(QPointF(point), actions, aData, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(aTarget, &drop);
    if (aAction != nullptr) {
        *aAction = drop.dropAction();
    }
    const bool accepted = drop.isAccepted();
    delete aData;
    return accepted;
}

} // namespace uitest
