// The exported readings as their real consumers see them: Debian's node_exporter serving the
// daemon's -promfile= through its textfile collector, NUT's dummy-ups and upsd serving its
// -nutfile= to upsc, promtool checking the -prom output and the example alert rules, and the
// example Grafana dashboard. Each outside program runs on a loopback port with a temporary
// configuration and is ended by its pid; a test skips when its package is missing.
#include "TovikTestServices.h"
#include "TovikTestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <ostream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using namespace tovik_test;
using Clock = std::chrono::steady_clock;

// Log records are compared as a whole, so the line end is part of the text.
constexpr char kStarted[] = "Monitor started\n";
// The time between the daemon's readings as the tests assume it. The waits below are sums of this,
// the driver's poll interval and the slack, so a change of the daemon's pace must be followed
// here.
constexpr Millis kTick = 1s;
// Allowance on top of a stated delay for the consumer's own round trip on a loaded machine.
constexpr Millis kSlack = 1s;

// The build supplies the path, so the example files are found from any working directory.
const std::string kSourceDir = TOVIK_TEST_SOURCE_DIR;

// Every metric the program exports, in the order of the exposition.
const std::vector<std::string> kMetrics = {
    "tovikpower_v1_volts",
    "tovikpower_v2_volts",
    "tovikpower_vplus_volts",
    "tovikpower_rail_5v_volts",
    "tovikpower_rail_5v_amperes",
    "tovikpower_temperature_celsius",
    "tovikpower_supply_status",
    "tovikpower_power_input_triggered",
    "tovikpower_watchdog_signalled",
    "tovikpower_power_cycles_total",
    "tovikpower_watchdog_power_cycles_total",
    "tovikpower_overtemp_power_cycles_total",
    "tovikpower_board_info",
    "tovikpower_last_reading_timestamp_seconds",
};

// ---- the simulated board's values, computed from its state ------------------------------

struct Raw
{
    // The defaults must equal the state of a fresh simulated board, because the tests compare its
    // first readings with Raw{} without setting anything.
    unsigned v1 = 835, v2 = 207, vp = 834, v5 = 899, i5 = 312, temp = 412;
    unsigned status = 0, powerCycles = 3, wdog = 0, overTemp = 0;
};

// The members stand in the order of Raw, and expectedOf fills them by position; a new member must
// go to the same place in both.
struct Expected
{
    double v1, v2, vp, v5, i5, temp;
    unsigned status, powerCycles, wdog, overTemp;
};

// Calibration n of the state as (zero, span), floats as the board holds them.
std::pair<float, float> calibration(const SimSystem& sim, int n)
{
    const auto text = sim.get("calib." + std::to_string(n));
    float zero = 0, span = 0;
    // ADD_FAILURE is used because ASSERT cannot return from a function with a result. The test is
    // then marked as failed but runs on with whatever was read, zeros if nothing was.
    if (!text || std::sscanf(text->c_str(), "%f %f", &zero, &span) != 2)
        ADD_FAILURE() << "calibration " << n << " unreadable";
    return {zero, span};
}

double linear(const SimSystem& sim, int n, unsigned raw)
{
    const auto [zero, span] = calibration(sim, n);
    return expectedLinear(zero, span, raw);
}

// Channels 0 to 4 are converted with the calibration read from the simulator's state, so the
// expectation follows that state. The temperature has its own conversion without one, and the
// status and counters pass unchanged.
Expected expectedOf(const SimSystem& sim, const Raw& raw)
{
    return {linear(sim, 0, raw.v1), linear(sim, 1, raw.v2), linear(sim, 2, raw.vp),
            linear(sim, 3, raw.v5), linear(sim, 4, raw.i5), expectedBoardTemp(raw.temp),
            raw.status,             raw.powerCycles,        raw.wdog,
            raw.overTemp};
}

// ---- the daemon ---------------------------------------------------------------------------

class ExportDaemonTest : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        // Only a daemon found in the log and still running is killed, by its pid.
        if (daemon_ > 1 && !exitStatus() && processAlive(daemon_))
            kill(daemon_, SIGKILL);
    }

    // The started program itself ends with status 0 and the daemon lives on as another process, so
    // its pid can be learned only from the log. Callers wrap this in ASSERT_NO_FATAL_FAILURE,
    // since a failure here returns from this function alone.
    void startDaemon(std::vector<std::string> args)
    {
        RunOptions opts;
        opts.timeout = 10s;
        opts.drainAfterExit = 300ms;
        const RunResult starter = runPower(sim_, std::move(args), opts);
        ASSERT_TRUE(starter.exited(0)) << starter;
        ASSERT_TRUE(waitFor(
            [&]
            {
                // The last matching record wins, so after a second start the newer daemon would be
                // the one addressed.
                for (const auto& r : sim_.log())
                    if (r.text == kStarted)
                        daemon_ = r.pid;
                return daemon_ > 1;
            },
            5s))
            << "no \"Monitor started\"";
    }

    std::optional<int> exitStatus() const { return exitStatusOf(sim_, daemon_); }

    int waitExit(Millis timeout = 3s) { return waitExitOf(sim_, daemon_, timeout); }

    void terminate()
    {
        // kill with -1 would signal each process the user may signal, and with 0 the test's own
        // process group. A daemon that was not found must therefore stop the test here.
        ASSERT_GT(daemon_, 1);
        // The signal is only sent here; the end itself is awaited with waitExit, which also gives
        // the status.
        ASSERT_EQ(kill(daemon_, SIGTERM), 0);
    }

    // Changes the running board as a user would, with the simulator's own command.
    void setBoard(const std::vector<std::string>& keyValues)
    {
        // The state directory ties this command to the same simulated board that the daemon is
        // reading.
        std::vector<std::string> argv{"TovikSim", "set", "--state", sim_.dir()};
        argv.insert(argv.end(), keyValues.begin(), keyValues.end());
        RunOptions opts;
        opts.program = envPath("TOVIKSIM_BIN");
        opts.simulated = false;
        const RunResult r = run(sim_, argv, opts);
        ASSERT_TRUE(r.exited(0)) << r;
    }

    // The ten values go in one command, under the simulator's key names, which differ from the
    // member names for the counters.
    void setRaw(const Raw& raw)
    {
        setBoard({"v1=" + std::to_string(raw.v1), "v2=" + std::to_string(raw.v2),
                  "vp=" + std::to_string(raw.vp), "v5=" + std::to_string(raw.v5),
                  "i5=" + std::to_string(raw.i5), "temp=" + std::to_string(raw.temp),
                  "status=" + std::to_string(raw.status),
                  "power_cycles=" + std::to_string(raw.powerCycles),
                  "power_cycles_wdog=" + std::to_string(raw.wdog),
                  "power_cycles_overtemp=" + std::to_string(raw.overTemp)});
    }

    SimSystem sim_;
    // Stays -1 until startDaemon has found the pid; TearDown and terminate rely on that.
    pid_t daemon_ = -1;
};

std::string describe(const std::map<std::string, std::string>& vars)
{
    std::string out;
    for (const auto& [k, v] : vars)
        out += k + ": " + v + "\n";
    return out;
}

// ---- node_exporter ------------------------------------------------------------------------

struct Sample
{
    std::string name;
    std::map<std::string, std::string> labels;
    // NaN marks a line without a value. It compares unequal to any expectation, so such a sample
    // cannot pass as a zero.
    double value = NAN;
};

// The samples of an exposition text (comments skipped), label values unescaped.
std::vector<Sample> parseExposition(const std::string& text)
{
    std::vector<Sample> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
    {
        if (line.empty() || line[0] == '#')
            continue;
        Sample s;
        // The name ends at the brace of its labels or, without labels, at the blank before the
        // value.
        size_t i = line.find_first_of("{ ");
        s.name = line.substr(0, i);
        if (i != std::string::npos && line[i] == '{')
        {
            ++i;
            // With {bus="1",address="0x10"} the first pass has i at b, takes the key up to the
            // equals sign and the value between the quotes, then steps over the closing quote and
            // the comma, so the next pass starts at address.
            while (i < line.size() && line[i] != '}')
            {
                const size_t eq = line.find('=', i);
                // A label that is not of the form key="value" ends the loop; going on would not
                // move i forward.
                if (eq == std::string::npos || eq + 1 >= line.size() || line[eq + 1] != '"')
                    break;
                const std::string key = line.substr(i, eq - i);
                std::string value;
                size_t j = eq + 2;
                for (; j < line.size() && line[j] != '"'; ++j)
                {
                    // The format escapes a line feed as \n, and a backslash or quote by a
                    // backslash before it. Skipping the backslash first also keeps an escaped
                    // quote from ending the value.
                    if (line[j] == '\\' && j + 1 < line.size())
                    {
                        ++j;
                        value += line[j] == 'n' ? '\n' : line[j];
                    }
                    else
                    {
                        value += line[j];
                    }
                }
                s.labels[key] = value;
                i = j + 1;
                if (i < line.size() && line[i] == ',')
                    ++i;
            }
            // The search starts behind the labels, so a blank inside a value, as in the date "Jan
            // 05 2024", is not taken for the one before the number.
            i = line.find(' ', i);
        }
        if (i != std::string::npos)
            s.value = std::strtod(line.c_str() + i + 1, nullptr);
        out.push_back(std::move(s));
    }
    return out;
}

// A pointer into a temporary scrape would dangle.
const Sample* findSample(std::vector<Sample>&&, const std::string&) = delete;
// Gives the first sample of that name, or null. Labels are not compared, which suffices while a
// name has one series. The pointer goes into the vector and ends when the vector is assigned anew.
const Sample* findSample(const std::vector<Sample>& samples, const std::string& name)
{
    for (const auto& s : samples)
        if (s.name == name)
            return &s;
    return nullptr;
}

// The daemon and node_exporter meet only in textDir_: one writes its file there, the other reads
// the directory at a scrape.
class NodeExporterTest : public ExportDaemonTest
{
  protected:
    void SetUp() override
    {
        exporter_ = findProgram({"/usr/bin/prometheus-node-exporter"});
        // A skip in SetUp also skips the test body, but TearDown still runs, with no daemon and no
        // service to end.
        if (exporter_.empty())
            GTEST_SKIP() << "prometheus-node-exporter is not installed";
        port_ = freeLoopbackPort();
        // The default collectors are switched off, so the answer is small and does not depend on
        // the machine.
        service_ = std::make_unique<Service>(
            std::vector<std::string>{exporter_, "--collector.disable-defaults",
                                     "--collector.textfile",
                                     "--collector.textfile.directory=" + textDir_.path(),
                                     "--web.listen-address=127.0.0.1:" + std::to_string(port_)},
            logDir_ / "node-exporter.log");
        // The wait also ends when the service dies, for example because its port was taken in the
        // meantime. The next line then tells the two outcomes apart and shows the log, without ten
        // seconds of waiting.
        ASSERT_TRUE(waitFor([&] { return metrics().has_value() || !service_->running(); }, 10s));
        ASSERT_TRUE(service_->running()) << service_->log();
    }

    void TearDown() override
    {
        // The base class ends a leftover daemon first, so nothing writes to the directory while
        // the exporter stops.
        ExportDaemonTest::TearDown();
        service_.reset();
    }

    std::optional<std::string> metrics() const
    {
        return httpGet(port_, "/metrics");
    }

    std::vector<Sample> scrape() const
    {
        const auto text = metrics();
        // EXPECT is used because this function returns a value. Without an answer the list is
        // empty, and the lookups that follow report their metrics as not served.
        EXPECT_TRUE(text.has_value()) << "no answer from node_exporter";
        return parseExposition(text.value_or(""));
    }

    std::string exporter_;
    TempDir textDir_{"tovik-textfile"};
    TempDir logDir_{"tovik-ne-log"};
    int port_ = 0;
    std::unique_ptr<Service> service_;
};

void expectBoardSamples(const std::vector<Sample>& samples, const Expected& e,
                        std::time_t startedAt)
{
    // The two flags are taken from the status bits: 0x11 gives 1 for both, 0x01 only for the power
    // input.
    const std::map<std::string, double> values = {
        {"tovikpower_v1_volts", e.v1},
        {"tovikpower_v2_volts", e.v2},
        {"tovikpower_vplus_volts", e.vp},
        {"tovikpower_rail_5v_volts", e.v5},
        {"tovikpower_rail_5v_amperes", e.i5},
        {"tovikpower_temperature_celsius", e.temp},
        {"tovikpower_supply_status", e.status},
        {"tovikpower_power_input_triggered", (e.status & 0x01) ? 1 : 0},
        {"tovikpower_watchdog_signalled", (e.status & 0x10) ? 1 : 0},
        {"tovikpower_power_cycles_total", e.powerCycles},
        {"tovikpower_watchdog_power_cycles_total", e.wdog},
        {"tovikpower_overtemp_power_cycles_total", e.overTemp},
        {"tovikpower_board_info", 1},
    };
    // Walking the full list makes a missing metric fail by name. A metric added to kMetrics
    // without an expected value makes values.at throw, so the map must grow with it.
    for (const auto& name : kMetrics)
    {
        SCOPED_TRACE(name);
        const Sample* s = findSample(samples, name);
        ASSERT_NE(s, nullptr) << "not served";
        EXPECT_EQ(s->labels.at("bus"), "1");
        EXPECT_EQ(s->labels.at("address"), "0x10");
        if (name == "tovikpower_last_reading_timestamp_seconds")
        {
            // One second is allowed on each side, because whole seconds are compared with a time
            // that may have been taken or rounded differently.
            EXPECT_GE(s->value, static_cast<double>(startedAt - 1));
            EXPECT_LE(s->value, static_cast<double>(std::time(nullptr) + 1));
        }
        else
        {
            const double want = values.at(name);
            // The tolerance is relative: near 48 V it is about 5e-8, enough for the decimal text
            // and the double arithmetic. For an expected 0 it is 0, so the value must match
            // exactly.
            EXPECT_NEAR(s->value, want, std::fabs(want) * 1e-9);
        }
    }
    const Sample* info = findSample(samples, "tovikpower_board_info");
    ASSERT_NE(info, nullptr);
    const std::map<std::string, std::string> labels = {
        {"bus", "1"},  {"address", "0x10"}, {"serial", "TKPSU-0000000001"}, {"version", "261"},
        {"date", "Jan 05 2024"}, {"type", "6"}, {"revision", "1"}};
    // Comparing the whole map also catches a label too many, which would make a new series for
    // Prometheus.
    EXPECT_EQ(info->labels, labels);
}

TEST_F(NodeExporterTest, ServesTheDaemonsReadingsFollowsTheBoardAndDropsThemAtTheStop)
{
    // Taken before the start, so no timestamp of this daemon can lie earlier.
    const std::time_t startedAt = std::time(nullptr);
    const std::string file = textDir_ / "tovikpower.prom";
    ASSERT_NO_FATAL_FAILURE(startDaemon({"0", "-d", "-promfile=" + file}));
    ASSERT_TRUE(waitFor(
        [&]
        {
            const auto now = scrape();
            return findSample(now, kMetrics[0]) != nullptr;
        },
        3s))
        << metrics().value_or("");

    auto samples = scrape();
    // node_exporter sets this to 1 when it cannot read or parse a file in the directory, so 0
    // means that it took the daemon's text in full.
    const Sample* scrapeError = findSample(samples, "node_textfile_scrape_error");
    ASSERT_NE(scrapeError, nullptr);
    EXPECT_EQ(scrapeError->value, 0) << metrics().value_or("");
    expectBoardSamples(samples, expectedOf(sim_, Raw{}), startedAt);
    // The parser drops comment lines, so the TYPE lines are looked up in the raw text.
    const std::string text = metrics().value_or("");
    for (const char* counter : {"tovikpower_power_cycles_total", "tovikpower_watchdog_power_cycles_total",
                                "tovikpower_overtemp_power_cycles_total"})
        EXPECT_NE(text.find(std::string("# TYPE ") + counter + " counter\n"), std::string::npos)
            << counter;

    // Each value differs from its default, so one left over from the earlier reading cannot go
    // unnoticed.
    const Raw changed{900, 190, 880, 910, 400, 500, 0x11, 4, 1, 2};
    ASSERT_NO_FATAL_FAILURE(setRaw(changed));
    const Expected e = expectedOf(sim_, changed);
    // V1 alone tells that a file with the changed board has arrived; the full comparison follows
    // on a fresh scrape. A tick may just have passed, hence two ticks and the slack, 3 s.
    EXPECT_TRUE(waitFor(
        [&]
        {
            // The samples must outlive the pointer into them.
            const auto now = scrape();
            const Sample* v1 = findSample(now, "tovikpower_v1_volts");
            return v1 != nullptr && std::fabs(v1->value - e.v1) < 1e-6;
        },
        2 * kTick + kSlack))
        << metrics().value_or("");
    samples = scrape();
    expectBoardSamples(samples, e, startedAt);

    ASSERT_NO_FATAL_FAILURE(terminate());
    // The exit is awaited before the scrape, so that whatever the daemon does to its file on
    // ending is done.
    EXPECT_EQ(waitExit(), 0);
    samples = scrape();
    for (const auto& s : samples)
        EXPECT_NE(s.name.rfind("tovikpower_", 0), 0u) << "still served: " << s.name;
    // The assignment above replaced the vector's elements, so the earlier pointer must not be used
    // any more and is looked up again.
    scrapeError = findSample(samples, "node_textfile_scrape_error");
    ASSERT_NE(scrapeError, nullptr);
    EXPECT_EQ(scrapeError->value, 0);
}

// ---- NUT: dummy-ups, upsd, upsc -------------------------------------------------------------

class NutTest : public ExportDaemonTest
{
  protected:
    void SetUp() override
    {
        driver_ = findProgram({"/lib/nut/dummy-ups", "/usr/lib/nut/dummy-ups"});
        // Debian's /sbin/upsd is a wrapper that reads the system's own nut.conf.
        upsd_ = findProgram({"/lib/nut/upsd", "/usr/lib/nut/upsd"});
        upsc_ = findProgram({"/usr/bin/upsc", "/bin/upsc"});
        if (driver_.empty() || upsd_.empty() || upsc_.empty())
            GTEST_SKIP() << "NUT (nut-server and nut-client) is not installed";
        port_ = freeLoopbackPort();
        ASSERT_EQ(mkdir((dir_ / "etc").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir_ / "state").c_str(), 0770), 0);
        // For dummy-ups the port is the path of the file it plays back. A poll interval of one
        // second keeps the waits short.
        writeFile(dir_ / "etc/ups.conf", "[tovik]\n"
                                         "\tdriver = dummy-ups\n"
                                         "\tport = " + devFile() + "\n"
                                         "\tpollinterval = 1\n"
                                         "\tdesc = \"TovikPower test\"\n");
        writeFile(dir_ / "etc/upsd.conf", "LISTEN 127.0.0.1 " + std::to_string(port_) + "\n",
                  0640);
        writeFile(dir_ / "etc/upsd.users", "", 0600);
        // These variables lead the NUT programs to the temporary directories. Driver, server and
        // client must all get them, or they would look in the system's own places and miss each
        // other.
        env_ = {"NUT_CONFPATH=" + (dir_ / "etc"), "NUT_STATEPATH=" + (dir_ / "state")};
    }

    void TearDown() override
    {
        // The daemon goes first, then upsd, then the driver that upsd is connected to.
        ExportDaemonTest::TearDown();
        upsd_service_.reset();
        driver_service_.reset();
    }

    // The daemon's option, ups.conf and the checks must name the same file, so they take the path
    // from here.
    std::string devFile() const
    {
        return dir_ / "tovik.dev";
    }

    // As root the NUT programs would switch to the nut user, who cannot enter the directory.
    std::vector<std::string> asUser() const
    {
        return geteuid() == 0 ? std::vector<std::string>{"-u", "root"} : std::vector<std::string>{};
    }

    // dummy-ups needs its file at start-up, so the daemon is started first.
    void startNut()
    {
        ASSERT_TRUE(waitFor([&] { return access(devFile().c_str(), F_OK) == 0; }, 3s));
        // The name after -a is the section in ups.conf. -D, like -F for upsd below, keeps the
        // program in the foreground, so that Service holds the running process itself and not a
        // parent that has ended.
        std::vector<std::string> drv{driver_, "-a", "tovik", "-D"};
        const auto user = asUser();
        drv.insert(drv.end(), user.begin(), user.end());
        driver_service_ = std::make_unique<Service>(drv, dir_ / "driver.log", env_);
        // This is the socket through which upsd reaches the driver, named after the driver and the
        // section. upsd is started once it exists.
        ASSERT_TRUE(waitFor(
            [&] { return access((dir_ / "state/dummy-ups-tovik").c_str(), F_OK) == 0; }, 5s))
            << driver_service_->log();
        std::vector<std::string> server{upsd_, "-F"};
        server.insert(server.end(), user.begin(), user.end());
        upsd_service_ = std::make_unique<Service>(server, dir_ / "upsd.log", env_);
        // An open port would not be enough: ups.status appears when upsd has the driver's data,
        // and the tests need that.
        ASSERT_TRUE(waitFor([&] { return upsc().count("ups.status") == 1; }, 10s))
            << driver_service_->log() << upsd_service_->log();
    }

    // Every variable upsc lists for the device; empty when upsc fails.
    std::map<std::string, std::string> upsc() const
    {
        RunOptions opts;
        opts.program = upsc_;
        opts.simulated = false;
        opts.timeout = 5s;
        opts.drainAfterExit = 200ms;
        opts.env = env_;
        const RunResult r = run(sim_, {"upsc", "tovik@127.0.0.1:" + std::to_string(port_)}, opts);
        std::map<std::string, std::string> vars;
        if (!r.exited(0))
            return vars;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);)
        {
            // The split is at the first colon with a blank, so a later one stays in the value.
            // Lines without one are passed over.
            const size_t colon = line.find(": ");
            if (colon != std::string::npos)
                vars[line.substr(0, colon)] = line.substr(colon + 2);
        }
        return vars;
    }

    bool waitVars(const std::function<bool(const std::map<std::string, std::string>&)>& pred,
                  Millis timeout)
    {
        // Each try runs upsc as a new process, so the tries are 100 ms apart.
        return waitFor([&] { return pred(upsc()); }, timeout, 100ms);
    }

    // The daemon's last written file, by the second of its modification time.
    std::time_t devMtime() const
    {
        struct stat st{};
        return stat(devFile().c_str(), &st) == 0 ? st.st_mtim.tv_sec : 0;
    }

    std::string driver_, upsd_, upsc_;
    TempDir dir_{"tovik-nut"};
    int port_ = 0;
    std::vector<std::string> env_;
    std::unique_ptr<Service> driver_service_;
    std::unique_ptr<Service> upsd_service_;
};

// A number with exactly `decimals` decimals, within half a unit of its last place of want.
::testing::AssertionResult fixedNear(const std::map<std::string, std::string>& vars,
                                     const std::string& name, double want, int decimals)
{
    const auto it = vars.find(name);
    if (it == vars.end())
        return ::testing::AssertionFailure() << name << " missing";
    // For two decimals the form is -?[0-9]+\.[0-9]{2}. The match covers the whole text, so "48.4"
    // and "48.430" both fail although their values are close.
    const std::regex form("-?[0-9]+" +
                          (decimals > 0 ? "\\.[0-9]{" + std::to_string(decimals) + "}" : std::string()));
    if (!std::regex_match(it->second, form))
        return ::testing::AssertionFailure()
               << name << ": " << it->second << " is not a number with " << decimals << " decimals";
    const double got = std::strtod(it->second.c_str(), nullptr);
    // Rounding to two decimals may move a value by 0.005 at most. The extra 1e-9 lets a value on
    // that border pass despite binary rounding.
    if (std::fabs(got - want) > 0.5 * std::pow(10.0, -decimals) + 1e-9)
        return ::testing::AssertionFailure() << name << ": " << it->second << ", want " << want;
    return ::testing::AssertionSuccess();
}

// The decimals are part of what is checked: two for volts, three for amperes and one for the
// temperature.
void expectReadings(const std::map<std::string, std::string>& vars, const Expected& e)
{
    EXPECT_TRUE(fixedNear(vars, "input.voltage", e.v1, 2));
    EXPECT_TRUE(fixedNear(vars, "experimental.v2.voltage", e.v2, 2));
    EXPECT_TRUE(fixedNear(vars, "experimental.vplus.voltage", e.vp, 2));
    EXPECT_TRUE(fixedNear(vars, "output.voltage", e.v5, 2));
    EXPECT_TRUE(fixedNear(vars, "output.current", e.i5, 3));
    EXPECT_TRUE(fixedNear(vars, "ups.temperature", e.temp, 1));
}

const std::vector<std::string> kNutReadings = {
    "input.voltage",  "experimental.v2.voltage", "experimental.vplus.voltage",
    "output.voltage", "output.current",          "ups.temperature"};

TEST_F(NutTest, ServesTheBoardFollowsItAndRaisesAndClearsTheAlarms)
{
    ASSERT_NO_FATAL_FAILURE(startDaemon({"0", "-d", "-nutfile=" + devFile()}));
    ASSERT_NO_FATAL_FAILURE(startNut());
    // dummy-ups puts its own maker and model over the file's at its first read; the
    // daemon's next write corrects them.
    EXPECT_TRUE(waitVars([](const auto& v) { return v.count("device.mfr") && v.at("device.mfr") == "Quorvel Ltd"; },
                         2 * kTick + kSlack));
    auto vars = upsc();
    const std::map<std::string, std::string> identity = {
        {"device.mfr", "Quorvel Ltd"},       {"device.model", "Tovik PoE PSU"},
        {"device.serial", "TKPSU-0000000001"}, {"device.type", "psu"},
        {"ups.mfr", "Quorvel Ltd"},          {"ups.model", "Tovik PoE PSU"},
        {"ups.firmware", "261"},         {"ups.status", "OL"}};
    // The lookup with [] gives an empty text for a missing variable, so it shows up as a mismatch
    // and not as an exception.
    for (const auto& [name, value] : identity)
        EXPECT_EQ(vars[name], value) << name << "\n" << describe(vars);
    // The file holds an empty ups.alarm when there is none, and dummy-ups then offers no such
    // variable.
    EXPECT_EQ(vars.count("ups.alarm"), 0u) << describe(vars);
    expectReadings(vars, expectedOf(sim_, Raw{}));

    // The driver reads the file once a poll interval (1 s here); the daemon writes it at
    // every tick.
    const Raw changed{900, 190, 880, 910, 400, 500, 0, 4, 0, 0};
    ASSERT_NO_FATAL_FAILURE(setRaw(changed));
    const Expected e = expectedOf(sim_, changed);
    // At worst a tick and then a poll must pass before the new value is visible, one second each,
    // plus the slack.
    EXPECT_TRUE(waitVars([&](const auto& v) { return fixedNear(v, "input.voltage", e.v1, 2); },
                         1s + kTick + kSlack))
        << describe(upsc());
    expectReadings(upsc(), e);

    struct AlarmCase
    {
        const char* status;
        const char* alarm; // nullptr: none
    };
    // Each alarm is followed by a return to 0, so clearing is tested as often as raising, and no
    // case can pass on the alarm of the one before.
    const AlarmCase cases[] = {
        {"0x01", "Power on/off input triggered"},
        {"0x00", nullptr},
        {"0x10", "Watchdog signalled"},
        {"0x00", nullptr},
        {"0x11", "Power on/off input triggered, Watchdog signalled"},
        {"0x00", nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string("status ") + c.status);
        ASSERT_NO_FATAL_FAILURE(setBoard({std::string("status=") + c.status}));
        // count comes before at, which would throw for a variable that is missing for a moment or
        // because upsc failed; the wait then simply tries again.
        const auto shows = [&](const std::map<std::string, std::string>& v)
        {
            if (!v.count("ups.status"))
                return false;
            if (c.alarm == nullptr)
                return v.at("ups.status") == "OL" && !v.count("ups.alarm");
            return v.at("ups.status") == "OL ALARM" && v.count("ups.alarm") &&
                   v.at("ups.alarm") == c.alarm;
        };
        EXPECT_TRUE(waitVars(shows, 1s + kTick + kSlack)) << describe(upsc());
    }
}

// The daemon can end by a signal or by an error from the board; NUT has to see the same stopped
// state after both.
enum class Ending
{
    Terminate,
    BoardFailure
};

void PrintTo(Ending e, std::ostream* os)
{
    *os << (e == Ending::Terminate ? "SIGTERM" : "board failure");
}

// NutTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class NutStopTest : public NutTest, public ::testing::WithParamInterface<Ending>
{
};

TEST_P(NutStopTest, ShowsTheStoppedStateAndKeepsTheDriverRunning)
{
    ASSERT_NO_FATAL_FAILURE(startDaemon({"0", "-d", "-nutfile=" + devFile()}));
    ASSERT_NO_FATAL_FAILURE(startNut());
    // The readings must have been visible once, otherwise their absence after the stop would prove
    // nothing.
    ASSERT_TRUE(waitVars([](const auto& v) { return v.count("input.voltage") == 1; }, 3s));

    // Ended just after a tick's write: the stop's write then falls in the same second,
    // which dummy-ups, comparing modification times in whole seconds, would never re-read.
    struct stat st{};
    ASSERT_EQ(stat(devFile().c_str(), &st), 0);
    const auto lastWrite = st.st_mtim;
    // Nanoseconds are compared and the step is 2 ms, so the change is noticed just after the write
    // and most of that second is left for the stop.
    ASSERT_TRUE(waitFor(
        [&]
        {
            struct stat now{};
            return stat(devFile().c_str(), &now) == 0 &&
                   (now.st_mtim.tv_sec != lastWrite.tv_sec ||
                    now.st_mtim.tv_nsec != lastWrite.tv_nsec);
        },
        3s, 2ms));
    const std::time_t tickSecond = devMtime();
    int wantStatus = 0;
    if (GetParam() == Ending::Terminate)
    {
        ASSERT_NO_FATAL_FAILURE(terminate());
    }
    else
    {
        // The injected fault makes the board access fail with errno 5, and the daemon is expected
        // to end with that same number as its status.
        ASSERT_NO_FATAL_FAILURE(setBoard({"fault.32=errno:5"}));
        wantStatus = 5;
    }
    EXPECT_EQ(waitExit(), wantStatus);
    // The exit has been awaited, so this is the time of the final file. It must lie in another
    // second even though the stop came right after the tick.
    EXPECT_NE(devMtime(), tickSecond) << "the stop's file has the second of the tick before";

    const auto stopped = [](const std::map<std::string, std::string>& v)
    {
        return v.count("ups.status") && v.at("ups.status") == "ALARM" && v.count("ups.alarm") &&
               v.at("ups.alarm") == "TovikPower monitoring stopped";
    };
    // No tick is counted here, because the last file is already written; the driver needs one poll
    // to read it.
    EXPECT_TRUE(waitVars(stopped, 1s + kSlack)) << describe(upsc());
    const auto vars = upsc();
    // The stopped file gives these variables empty values. A number still shown would pass for a
    // current reading.
    for (const auto& name : kNutReadings)
        EXPECT_EQ(vars.count(name), 0u) << name << " still shown\n" << describe(vars);
    // The identity outlasts the stop, so a client can still tell which device has fallen silent.
    EXPECT_EQ(vars.count("device.serial") ? vars.at("device.serial") : "", "TKPSU-0000000001");
    EXPECT_EQ(access(devFile().c_str(), F_OK), 0) << "the file was removed";
    // A driver that ended on the stopped file would leave clients with a lost connection in place
    // of the alarm.
    EXPECT_TRUE(driver_service_->running()) << driver_service_->log();
}

// Test names may hold only letters, digits and underscores, so the text from PrintTo, with its
// blank in "board failure", cannot serve here.
INSTANTIATE_TEST_SUITE_P(Endings, NutStopTest,
                         ::testing::Values(Ending::Terminate, Ending::BoardFailure),
                         [](const auto& p)
                         { return p.param == Ending::Terminate ? "Sigterm" : "BoardFailure"; });

// ---- promtool and the examples ------------------------------------------------------------

std::string promtool()
{
    return findProgram({"/usr/bin/promtool"});
}

// The path to run and argv are separate, so argv still begins with the tool's name. The optional
// input is what promtool reads when it checks metrics.
RunResult runTool(const SimSystem& sim, const std::string& program,
                  std::vector<std::string> argv, std::optional<std::string> input = std::nullopt)
{
    RunOptions opts;
    opts.program = program;
    opts.simulated = false;
    opts.input = std::move(input);
    opts.drainAfterExit = 300ms;
    return run(sim, std::move(argv), opts);
}

// Every tovikpower_ name in a text.
std::set<std::string> metricNames(const std::string& text)
{
    std::set<std::string> names;
    // The match runs to the first character outside the set, so tovikpower_v1_volts{bus="1"} gives
    // the name without its labels, and a quote or bracket ends it too.
    const std::regex name("tovikpower_[a-z0-9_]+");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), name); it != std::sregex_iterator(); ++it)
        names.insert(it->str());
    return names;
}

// This looks one way only: an unknown name fails, while a metric that the text leaves out does
// not. The dashboard test adds the other direction itself.
void expectKnownMetrics(const std::set<std::string>& names)
{
    const std::set<std::string> known(kMetrics.begin(), kMetrics.end());
    for (const auto& n : names)
        EXPECT_TRUE(known.count(n)) << "unknown metric " << n;
}

TEST(Promtool, FindsNothingWrongInTheProgramsExposition)
{
    if (promtool().empty())
        GTEST_SKIP() << "promtool (Debian prometheus) is not installed";
    SimSystem sim;
    // The serial holds a quote and a backslash, which must be escaped in a label value; unescaped,
    // the quote would end the label early and promtool would reject the text.
    sim.set("serial", "TK\"PSU\\00001");
    const RunResult prom = runPower(sim, {"0", "-prom"});
    ASSERT_TRUE(prom.exited(0)) << prom;
    const RunResult check = runTool(sim, promtool(), {"promtool", "check", "metrics"}, prom.out);
    EXPECT_TRUE(check.exited(0)) << check << prom.out;
    // promtool may also print remarks about names or missing help texts, so its output must be
    // empty besides the status being 0.
    EXPECT_EQ(check.out + check.err, "") << prom.out;
}

TEST(Promtool, AcceptsTheExampleAlertRulesWhichNameOnlyExportedMetrics)
{
    const std::string rules = kSourceDir + "/packaging/tovikpower-alerts.yml";
    // The names are checked before promtool is looked for, so a misspelled metric in the rules
    // fails even where promtool is missing.
    expectKnownMetrics(metricNames(readFileText(rules)));
    if (promtool().empty())
        GTEST_SKIP() << "promtool (Debian prometheus) is not installed";
    SimSystem sim;
    const RunResult check = runTool(sim, promtool(), {"promtool", "check", "rules", rules});
    EXPECT_TRUE(check.exited(0)) << check;
}

// Valid JSON (Python's own parser), and each panel draws one exported quantity: the query
// texts of a panel name exactly one metric, and every reading has its panel.
TEST(GrafanaDashboard, IsValidJsonWithOnePanelPerExportedQuantity)
{
    const std::string python = findProgram({"/usr/bin/python3"});
    if (python.empty())
        GTEST_SKIP() << "/usr/bin/python3 is not installed";
    const std::string dashboard = kSourceDir + "/packaging/tovikpower-grafana.json";
    SimSystem sim;
    // The script prints one line for a variable or panel. json.dumps keeps a query with line
    // breaks on that one line, which the reading by lines below depends on.
    const RunResult r = runTool(
        sim, python,
        {"python3", "-c",
         "import json, sys\n"
         "d = json.load(open(sys.argv[1]))\n"
         "for v in d['templating']['list']:\n"
         "    print('variable', json.dumps(v['query']))\n"
         "for p in d['panels']:\n"
         "    print('panel', p['id'], json.dumps([t['expr'] for t in p['targets']]))\n",
         dashboard});
    ASSERT_TRUE(r.exited(0)) << r;
    // The whole output is checked, so the variables' queries may name only known metrics as well.
    expectKnownMetrics(metricNames(r.out));

    std::set<std::string> drawn;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
    {
        // Variable lines are left out from here on, so a metric used only by a variable does not
        // count as drawn.
        if (line.rfind("panel ", 0) != 0)
            continue;
        const auto names = metricNames(line);
        // The names form a set, so a panel may use its metric in several queries or twice in one
        // and still count 1.
        EXPECT_EQ(names.size(), 1u) << line;
        drawn.insert(names.begin(), names.end());
    }
    // A metric added to kMetrics fails here until the dashboard has a panel for it.
    for (const auto& m : kMetrics)
        EXPECT_TRUE(drawn.count(m)) << "no panel for " << m;
}

} // namespace
