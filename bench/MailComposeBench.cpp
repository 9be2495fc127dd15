// Composing one outgoing mail (MIME layout, Base64 bodies folded into lines, encoded subject and
// SMTP dot-stuffing) beside the bare Base64 encoding of the same two bodies in the same run: the
// ratio is what the layout and the transparency pass cost on top of the encoding itself.
#include <benchmark/benchmark.h>

#include <string>

#include "common/Base64.h"
#include "processor/notify/MailText.h"
#include "support/RatioMain.h"

namespace {

std::string PlainBody() {
    std::string body;
    while (body.size() < 8 * 1024) body += "Приглашение на совещание Meridvolta.\n.dot line\n";
    return body;
}

std::string HtmlBody() { return "<div><p>" + PlainBody() + "</p></div>"; }

void BM_ComposeMail(benchmark::State& state) {
    const std::string text = PlainBody(), html = HtmlBody();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string payload = Processor::MailText::DotStuff(Processor::MailText::BuildMessage(
            "Сервер Meridvolta", "noreply@example.org", "anna@example.org",
            "Meridvolta: проверка почтового relay", text, html, "mv-0123456789abcdef01234567"));
        benchmark::DoNotOptimize(payload.data());
        bytes += text.size() + html.size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ComposeMail);

// Reference: only the Base64 encoding of the two bodies.
void BM_Base64Bodies(benchmark::State& state) {
    const std::string text = PlainBody(), html = HtmlBody();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string a = Common::toBase64(text);
        const std::string b = Common::toBase64(html);
        benchmark::DoNotOptimize(a.data());
        benchmark::DoNotOptimize(b.data());
        bytes += text.size() + html.size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Base64Bodies);

}  // namespace

int main(int argc, char** argv) {
    return mvbench::RunWithRatios(argc, argv, {{"BM_ComposeMail", "BM_Base64Bodies"}});
}
