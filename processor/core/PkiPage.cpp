// The PKI page: how to trust the internal certificate authority, in Russian.
#include <string>

#include "common/HTMLSymbolsScreener.h"
#include "processor/core/StaticFiles.h"

namespace Processor {
namespace {

// Leaves body and main open: BuildPkiPage appends the content and then closes them, so an element
// added here must be closed there too. The styles are inline, so the page needs no separate
// stylesheet, and the class names used in the markup below must match the ones defined here.
constexpr std::string_view kHead =
    "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
    "<title>Meridvolta PKI</title><style>"
    ":root{color-scheme:dark}"
    "body{margin:0;background:#0f1419;color:#e6e6e6;font:16px/1.5 system-ui,sans-serif}"
    "main{max-width:880px;margin:0 auto;padding:32px 20px}"
    "h1{font-size:28px;margin:0 0 16px}h2{margin-top:32px}"
    ".lead{font-size:18px}"
    ".warn{background:#3a2e12;border-left:4px solid #e0a800;padding:12px 16px;margin:16px 0}"
    ".ok{background:#123a1e;border-left:4px solid #2ea043;padding:12px 16px;margin:16px 0}"
    ".address{background:#1b2229;padding:12px 16px;margin:16px 0;border-radius:6px}"
    ".row{display:flex;gap:12px;flex-wrap:wrap;margin:4px 0}"
    ".label{color:#9aa4ad;min-width:200px}"
    ".copy{color:#9aa4ad;font-size:14px;margin-top:8px}"
    ".button{display:inline-block;background:#2f81f7;color:#fff;padding:10px 18px;"
    "border-radius:6px;text-decoration:none;font-weight:600}"
    ".grid{display:grid;grid-template-columns:repeat(auto-fit,minmax(200px,1fr));gap:12px}"
    ".card{background:#1b2229;padding:12px 16px;border-radius:6px}"
    ".card h3{margin:0 0 8px}"
    ".muted{color:#9aa4ad}.danger{color:#ff7b72}"
    "code{background:#0b0f13;padding:1px 4px;border-radius:4px}"
    "</style></head><body><main><h1>Meridvolta PKI</h1>";

// Appends the installation guide for the internal authority. The three strings go into the markup
// exactly as given, so the caller must have screened them for HTML already; screening them here
// again could show escaped characters twice over.
void AppendActive(std::string& out, const std::string& address, const std::string& browserUrl,
                  const std::string& clientUrl) {
    out +=
        "<p class=\"lead\">Этот сервер работает с внутренним сертификатом Meridvolta. "
        "Чтобы убрать предупреждение браузера и нормально пользоваться HTTPS и WSS, "
        "установите корневой сертификат на клиентские устройства.</p>";
    // Shows the bare host without the port, because a TLS client matches the certificate against
    // the host name or IP address and the port plays no part in it.
    out += "<div class=\"warn\"><b>Важно.</b> Сертификат сервера выпущен только для адреса <code>" +
           address +
           "</code>. Подключайтесь именно по этому домену или IP-адресу, иначе TLS снова "
           "будет считаться недоверенным.</div>";
    // The two addresses have the same host and port and differ only in scheme, https for the
    // browser and wss for the client.
    out +=
        "<div class=\"address\"><div class=\"row\"><span class=\"label\">Открывать в браузере"
        "</span><b><code>" +
        browserUrl +
        "</code></b></div>"
        "<div class=\"row\"><span class=\"label\">Адрес для клиента</span><b><code>" +
        clientUrl +
        "</code></b></div>"
        "<div class=\"copy\">После установки корневого сертификата перезапустите браузер или "
        "приложение, если предупреждение не исчезло сразу.</div></div>";
    // The link is relative to the site root, so the browser fetches the certificate from the same
    // host and port it opened the page on. The download attribute only suggests the name of the
    // saved file; the path itself has to stay in step with the route that serves the certificate.
    out +=
        "<p><a class=\"button\" href=\"/pki/rootCA.crt\" download=\"Meridvolta-rootCA.crt\">"
        "Скачать rootCA.crt</a></p>";
    // The last step refers to the address in the block above, so this list has to stay below that
    // block.
    out +=
        "<h2>Быстрая установка</h2><ol>"
        "<li>Скачайте сертификат rootCA.crt.</li>"
        "<li>Добавьте его в доверенные корневые центры сертификации устройства.</li>"
        "<li>Подключайтесь к серверу только по адресу, указанному в блоке выше.</li></ol>";
    out +=
        "<div class=\"grid\">"
        "<div class=\"card\"><h3>Windows</h3><p>Откройте сертификат, выберите «Установить "
        "сертификат» и поместите его в хранилище «Доверенные корневые центры сертификации». "
        "Установка для всех пользователей требует прав администратора.</p></div>"
        "<div class=\"card\"><h3>macOS</h3><p>Откройте сертификат в приложении «Связка "
        "ключей», добавьте его в связку «Система» или «Вход», затем в разделе «Доверие» "
        "выберите «Всегда доверять».</p></div>"
        "<div class=\"card\"><h3>iOS / iPadOS</h3><p>Откройте файл, установите профиль, затем "
        "включите доверие в разделе Настройки → Основные → Об этом устройстве → Доверие "
        "сертификатам.</p></div>"
        "<div class=\"card\"><h3>Android</h3><p>Настройки → Безопасность → Шифрование и "
        "учётные данные → Установить сертификат → Сертификат ЦС. Названия пунктов зависят "
        "от производителя.</p></div></div>";
    // The key signs certificates: anyone holding it could issue one for any site that devices
    // trusting this root would accept. The .crt holds only the public part.
    out +=
        "<p class=\"muted danger\">Никогда не передавайте пользователям rootCA.key: "
        "клиентам нужен только rootCA.crt.</p>";
}

}  // namespace

// Builds the whole page as one string. The address is expected without scheme or port, since both
// are added here.
std::string BuildPkiPage(std::string_view address, int port, bool internalCaActive) {
    const std::string host(address);
    const std::string connect = port == 443 ? host : host + ":" + std::to_string(port);
    // Screening comes last, on the assembled text, so each value is escaped exactly once. The
    // results are fit for markup only; host and connect stay raw for building the URLs.
    const std::string safeAddress = Common::HTML::Screen(host);
    const std::string browserUrl = Common::HTML::Screen("https://" + connect);
    const std::string clientUrl = Common::HTML::Screen("wss://" + connect);

    std::string out(kHead);
    if (internalCaActive) {
        AppendActive(out, safeAddress, browserUrl, clientUrl);
    } else {
        // Without the internal authority there is no root to install, so this branch offers
        // neither the download nor the instructions, only the address to connect to.
        out +=
            "<div class=\"ok\">Сервер сообщает, что внутренний центр сертификации не "
            "активен. Если установлен публичный сертификат, установка PKI не требуется."
            "</div><p>Адрес подключения: <code>" +
            browserUrl + "</code></p>";
    }
    // Closes what kHead opened; both branches must therefore leave their own elements balanced.
    out += "</main></body></html>";
    return out;
}

}  // namespace Processor
