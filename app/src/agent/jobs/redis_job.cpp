#include "app/src/agent/jobs/redis_job.hpp"

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <mutex>

#include "app/src/agent/jobs/args.hpp"
#include "app/src/agent/jobs/result.hpp"
#include "app/src/agent/jobs/session_id.hpp"
#include "app/src/agent/policy/policy.hpp"
#include "app/src/redis/keys.hpp"
#include "core/src/ctx/spawn.hpp"

namespace velorn::app::agent::jobs {

namespace {

using J = nlohmann::ordered_json;
namespace cr = core::redis;

Error redis_job_error(std::string_view text) { return Error::message(std::string(text)); }

// A reply past the session's budget: its JSON would be past the result limit too.
constexpr std::string_view k_reply_too_large = "redis_reply_too_large";

// What the running job and its time-out share: the session's client once it is open.
struct RedisRun {
    std::mutex mutex;  // guards the two below
    bool cancelled = false;
    std::optional<cr::Client> client;

    // Keeps the session's client; false (and the client closed) when the time-out came first.
    bool hold(cr::Client c) {
        std::lock_guard lock(mutex);
        if (cancelled) {
            c.close();
            return false;
        }
        client = std::move(c);
        return true;
    }
    void cancel() {
        std::optional<cr::Client> open;
        {
            std::lock_guard lock(mutex);
            cancelled = true;
            open = client;
        }
        if (open) open->close();
    }
};

boost::asio::awaitable<Result<J>> redis_keys_job(redis::RedisState& state, const std::string& id,
                                                 const nlohmann::json& args) {
    const auto limit = static_cast<std::size_t>(redis_key_limit(args));
    std::string pattern = "*";
    if (args.is_object() && args.contains("pattern") && args["pattern"].is_string()) pattern = args["pattern"];
    auto names = co_await redis::redis_scan_keys(state, id, pattern);
    if (!names) co_return fail(names.error());
    if (names->size() > limit) names->resize(limit);
    auto types = co_await redis::redis_key_types(state, id, *names);
    auto ttls = co_await redis::redis_key_ttls(state, id, *names);
    J keys = J::array();
    for (const auto& name : *names) {
        J item = J::object();
        item["key"] = name;
        item["type"] = std::string();
        if (types) {
            if (auto t = types->find(name); t != types->end()) item["type"] = t->second;
        }
        item["ttl"] = std::int64_t{-1};
        if (ttls) {
            if (auto t = ttls->find(name); t != ttls->end()) item["ttl"] = t->second;
        }
        keys.push_back(std::move(item));
    }
    co_return J{{"keys", std::move(keys)}};
}

boost::asio::awaitable<Result<J>> redis_get_job(redis::RedisState& state, const std::string& id,
                                                const nlohmann::json& args) {
    const auto key = job_arg_str(args, "key");
    if (!key) co_return fail(redis_job_error("key yok"));
    auto read = co_await redis::redis_read_value(state, id, *key);
    if (!read && read.error().code == k_reply_too_large) co_return agent_over_limit_result();
    if (!read) co_return fail(read.error());
    J out = J::object();
    out["type"] = std::move((*read)["keyType"]);
    out["value"] = std::move((*read)["value"]);
    out["ttl"] = std::move((*read)["ttl"]);
    co_return out;
}

boost::asio::awaitable<Result<J>> redis_command_job(redis::RedisState& state, const std::string& id,
                                                    const nlohmann::json& args, bool read_only) {
    const auto line = job_arg_str(args, "command");
    if (!line) co_return fail(redis_job_error("command yok"));
    auto words = agent::policy::redis_split_args(*line);
    if (words.empty()) co_return fail(redis_job_error("Boş komut"));
    if (read_only && agent::policy::agent_redis_policy(words)) co_return fail(redis_job_error(k_err_unapproved_write));
    auto reply = co_await redis::redis_raw_command(state, id, std::move(words));
    if (!reply && reply.error().code == k_reply_too_large) co_return agent_over_limit_result();
    if (!reply) co_return fail(reply.error());
    co_return J{{"result", std::move(*reply)}};
}

boost::asio::awaitable<Result<J>> redis_run_kind(redis::RedisState& state, const std::string& id, const AgentJob& job,
                                                 bool read_only) {
    if (job.kind == "redis_keys") co_return co_await redis_keys_job(state, id, job.args);
    if (job.kind == "redis_get") co_return co_await redis_get_job(state, id, job.args);
    if (job.kind == "redis_command") co_return co_await redis_command_job(state, id, job.args, read_only);
    co_return fail(redis_job_error("Bilinmeyen iş: " + job.kind));
}

boost::asio::awaitable<Result<J>> redis_job(std::shared_ptr<redis::RedisState> state, std::shared_ptr<RedisRun> run,
                                            Result<redis::ConnectParams> target, AgentJob job, bool read_only) {
    if (!target) co_return fail(target.error());
    const std::string id = agent_session_id(job.job_id);
    auto opened = co_await redis::redis_open_session(*state, id, std::move(*target));
    if (!opened) co_return fail(opened.error());
    auto client = redis::redis_session_conn(*state, id);
    if (!client || !run->hold(*client)) {
        redis::redis_close_session(*state, id);
        co_return fail(Error::message("İptal edildi"));
    }
    auto outcome = co_await redis_run_kind(*state, id, job, read_only);
    redis::redis_close_session(*state, id);
    client->close();
    co_return outcome;
}

class RedisExecution final : public JobExecution {
  public:
    RedisExecution(std::shared_ptr<redis::RedisState> state, Result<redis::ConnectParams> target, AgentJob job,
                   bool read_only)
        : m_state(std::move(state)), m_target(std::move(target)), m_job(std::move(job)), m_read_only(read_only) {}

    Result<J> result() override {
        auto task = redis_job(m_state, m_run, std::move(m_target), m_job, m_read_only);
        auto joined = core::ctx::spawn_on(m_state->options().runtime, std::move(task)).join();
        if (!joined) return fail(Error::message(joined.error().what));
        return std::move(*joined);
    }

    // The session leaves the table and its sockets are shut now; the request waiting on them fails.
    void cancel() override {
        m_run->cancel();
        redis::redis_close_session(*m_state, agent_session_id(m_job.job_id));
    }

  private:
    std::shared_ptr<redis::RedisState> m_state;
    Result<redis::ConnectParams> m_target;
    AgentJob m_job;
    bool m_read_only;
    std::shared_ptr<RedisRun> m_run = std::make_shared<RedisRun>();
};

}  // namespace

std::int64_t redis_key_limit(const nlohmann::json& args) {
    const auto n = agent_arg_i64(args, "limit");
    if (!n) return k_default_key_limit;
    return std::clamp<std::int64_t>(*n, 1, k_max_key_limit);
}

Result<redis::ConnectParams> redis_target_of(const ConnectionRecord& credentials) {
    redis::ConnectParams p;
    p.nodes = conn_field_nodes(credentials);
    const auto host = conn_field_str(credentials, "host");
    if (!host) return fail(Error::message("host yok"));
    p.host = *host;
    p.port = conn_field_port(credentials).value_or(6379);
    p.username = conn_field_str(credentials, "username");
    if (auto password = conn_field_str(credentials, "password")) p.password.emplace(std::move(*password));
    p.db = conn_field_int(credentials, "db");
    p.cluster = conn_field_cluster(credentials);
    p.tls = conn_field_str(credentials, "tls");
    p.max_reply_bytes = k_max_job_reply_bytes;
    return p;
}

std::shared_ptr<JobExecution> redis_execution(std::shared_ptr<redis::RedisState> state,
                                              const DispatchedJob& dispatched, const AgentJob& job) {
    return std::make_shared<RedisExecution>(std::move(state), redis_target_of(dispatched.credentials), job,
                                            dispatched.read_only);
}

}  // namespace velorn::app::agent::jobs
