#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace spdlog {
class logger;
}
namespace Common {
class WorkQueue;
}

namespace Processor {

// Outgoing mail through one SMTP relay. Owned by the core, which configures it at start-up and
// whenever the administrator saves the settings.
//
// Two roads: SendAsync accepts a mail into a bounded queue served by one worker thread (one
// attempt, no retry; the outcome is only logged), SendNow delivers on the calling thread and
// reports the relay's answer. Every accepted mail carries the settings it was accepted with, so
// a later Configure never changes it. At destruction the queue is drained until a deadline; what
// is still waiting then is logged and dropped.
//
// Threads: every public member may be called from any thread. No lock is held during network
// work. Failures come back as false plus one text in `error`; nothing throws.
class MailSender {
public:
    // The relay settings (section Mail), a plain value copied freely.
    struct Config {
        bool enabled = false;  // false also after a failed validation
        std::string host;
        int port = 587;
        std::string security = "starttls";  // "starttls", "tls" or "none"
        bool verify_tls = true;             // certificate chain and host name
        std::string username;               // empty: no authentication
        std::string password;               // never logged
        std::string from_address;
        std::string from_name = "Meridvolta";
        int timeout_sec = 15;
        std::size_t max_queue_size = 256;
        // Authentication on a connection without TLS; honoured only for a loopback relay.
        bool allow_plain_auth = false;
    };

    // One accepted mail with the settings snapshot taken when it was accepted.
    struct Job {
        Config config;
        std::string to;       // trimmed
        std::string subject;  // trimmed, holds no CR or LF
        std::string text;
        std::string html;  // may be empty: the plain body then serves both parts
    };

    // How long the destructor keeps delivering queued mail before it drops the rest.
    static constexpr int kStopDrainSeconds = 5;
    // The most any configuration may let wait in the queue.
    static constexpr std::size_t kQueueLimit = 10000;

    MailSender(std::shared_ptr<spdlog::logger> system, std::shared_ptr<spdlog::logger> error);
    ~MailSender();
    MailSender(const MailSender&) = delete;
    MailSender& operator=(const MailSender&) = delete;

    // Reads section Mail again and replaces the whole configuration; an enabled configuration
    // that fails ValidateConfig is switched off with a warning. Queued mail keeps its settings.
    void Configure();

    bool Enabled() const;
    Config GetConfig() const;

    // False with the first reason the configuration cannot send mail.
    bool ValidateConfig(const Config& config, std::string& error) const;

    // True when the mail was accepted into the queue, not delivered. Refused: an unusable
    // configuration, an invalid recipient, an empty subject or one holding a line break, a full
    // queue, a sender that is stopping.
    bool SendAsync(std::string to, std::string subject, std::string text, std::string html,
                   std::string& error);

    // Delivers at once on the calling thread; true when the relay accepted the message.
    bool SendNow(std::string to, std::string subject, std::string text, std::string html,
                 std::string& error) const;
    // The administrator's test mail, delivered at once as SendNow does; it points the reader
    // at the server's own address over HTTPS (the configured port when not 443).
    bool SendTestMail(std::string to, const std::string& serverAddress, std::string& error) const;

    // One delivery attempt over a new connection, with the job's own settings; bounded by
    // timeout_sec (twice that with STARTTLS). Holds no lock and shares nothing with other calls.
    bool Send(const Job& job, std::string& error) const;

private:
    // The checks shared by both send paths; on success `job` holds the cleaned texts.
    bool PrepareJob(std::string to, std::string subject, std::string text, std::string html,
                    Job& job, std::string& error) const;
    void SendQueued(const Job& job);  // on the worker: one attempt, its outcome logged

    std::shared_ptr<spdlog::logger> system_;
    std::shared_ptr<spdlog::logger> error_;

    mutable std::mutex configMutex_;
    Config config_;  // guarded by configMutex_

    std::mutex queueMutex_;
    std::size_t waiting_ = 0;  // guarded by queueMutex_; accepted, not yet taken by the worker
    bool stopping_ = false;    // guarded by queueMutex_; set once, by the destructor
    std::unique_ptr<Common::WorkQueue> queue_;
};

}  // namespace Processor
