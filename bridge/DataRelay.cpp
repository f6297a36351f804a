// The relay between the virtual port and the network link. Bytes pass as
// they are both ways, so every byte value passes.
// Backpressure instead of loss: while the link holds more than its high
// water mark, port data stays in the port (which then stops reading the
// pty); while the port's queue toward the application is large, the link is
// not read.
#include "bridge/ScktComp.h"
#include "port/VSPortLib_TLB.h"
#include "ui/Unit1.h"
#include "ui/Unit2.h"

#include <QCheckBox>

#include <utility>

void TForm1::VSP1RxChar(TObject* ASender, std::int32_t Count)
{
    Timer1->Restart();
    RxTotal = static_cast<std::int32_t>(static_cast<std::uint32_t>(RxTotal) + static_cast<std::uint32_t>(Count));
    if (ConnectPending != 0)
        return;
    if (ClientSocket1->Active())
        SendPortData();
    else
        ConnectNetwork(ASender);
}

void TForm1::SendPortData()
{
    if (ClientSocket1->SendQueueSize() > TClientSocket::SendHighWater)
        return;  // ClientSocket1Write takes it once the link has drained
    if (!DeviceTakesData())
        return;  // held in the port until the device server lets it through
    // A send that fails closes the link inside the call: what it took stays
    // queued for the next connection, and nothing more is handed to this one.
    if (!HeldForDevice.isEmpty() && SendToDevice(std::exchange(HeldForDevice, {})) < 0)
        return;
    const QByteArray data = VSP1->ReadBytes();
    Monitor.Tx(data);
    SendToDevice(data);
}

void TForm1::ClientSocket1Write(TObject*, TCustomWinSocket*)
{
    if (ClientSocket1->Active() && VSP1->HeldCount() > 0)
        SendPortData();
}

void TForm1::ClientSocket1Read(TObject*, TCustomWinSocket*)
{
    Timer1->SetEnabled(false);
    const QByteArray data = ClientSocket1->Socket()->ReceiveText();
    if (TelnetLink) {
        ComPortRead(data);
    } else {
        Monitor.Rx(data);
        VSP1->WriteBytes(data.constData(), data.size());
    }
    Timer1->SetEnabled(true);
    if (VSP1->OutQueued() > TVSPortAx::OutHighWater)
        ClientSocket1->SetReadPaused(true);
}

void TForm1::VSP1TxDrained(TObject*)
{
    ClientSocket1->SetReadPaused(false);
}

void TForm1::ClientSocket1DrainRead(const char* data, qsizetype size)
{
    // The device was still talking when the link found it idle (its data
    // decoded by the drain in the RFC 2217 mode).
    if (!FromWordBool(VSP1->PortInUse()))
        return;
    Monitor.Rx(data, size);
    VSP1->WriteBytes(data, size);
}
