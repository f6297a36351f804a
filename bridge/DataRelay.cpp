// The relay between the virtual port and the network link. Bytes map to
// characters one to one (Latin-1) both ways, so every byte value passes.
// Backpressure instead of loss: while the link holds more than its high
// water mark, port data stays in the port (which then stops reading the
// pty); while the port's queue toward the application is large, the link is
// not read.
#include "bridge/ScktComp.h"
#include "port/VSPortLib_TLB.h"
#include "ui/Unit1.h"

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
    if (!HeldForDevice.isEmpty())
        ClientSocket1->Socket()->SendText(ForDevice(std::exchange(HeldForDevice, {})));
    const QByteArray data = VSP1->ReadStr().toLatin1();
    ClientSocket1->Socket()->SendText(ForDevice(data));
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
    if (TelnetLink)
        ComPortRead(data);
    else
        VSP1->WriteStr(QString::fromLatin1(data));
    Timer1->SetEnabled(true);
    if (VSP1->OutQueued() > TVSPortAx::OutHighWater)
        ClientSocket1->SetReadPaused(true);
}

void TForm1::VSP1TxDrained(TObject*)
{
    ClientSocket1->SetReadPaused(false);
}
