// listen: every frame that arrives, as the silence after it ends it, until a stop signal.
#include "cli/commands/command_run.h"
#include "cli/session/exchange.h"
#include "meter/frame_codec.h"

namespace korvane::cli {

namespace {

Result Listen(const Invocation& inv) {
    CommandRun run(inv);
    const Options& o = inv.options;
    if (!run.Open(o.baud, o.parity, PortSession::Delivery::AtSilence))
        return run.Unopened();
    const auto listen = [&] {
        for (;;) {
            const Link::Event event = run.session.Wait(std::nullopt);
            if (event.kind == Link::Event::Kind::Gone)
                return run.Gone(o.baud, o.parity);
            if (event.kind != Link::Event::Kind::Received)
                return Result::Ok;  // interrupted: the normal end of listening
            for (const Chunk& chunk : event.chunks) {
                Record record = run.Base(o.baud, o.parity);
                record.reply = meter::FrameHex(chunk);
                const bool printed = o.json ? run.out.Line(record.Json())
                                            : run.out.Line(record.time + "  " + record.reply);
                if (!printed)
                    return run.out.stopped() ? Result::Ok : Result::Failed;
            }
        }
    };
    return run.Finish(listen());
}

}  // namespace

extern const Subcommand kListenCommand = {
    .name = "listen",
    .synopsis = "listen",
    .summary = "print what arrives until interrupted",
    .options = {Opt::Port, Opt::Baud, Opt::Parity, Opt::Timestamps, Opt::Json},
    .read = NoWords,
    .run = Listen,
};

}  // namespace korvane::cli
