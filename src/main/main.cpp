// ionrelay: relays every Ion value read from a sensor device, as JSON, to every browser
// connected by WebSocket at /file, and serves the front end from ./public.
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include "base/log.h"
#include "base/thread.h"
#include "client/client.h"
#include "hub/hub.h"
#include "loop/pool.h"
#include "main/cli.h"
#include "main/listen.h"
#include "main/sensor.h"

int main(int argc, char** argv) {
  auto commandLine = app::examineCommandLine(argc, argv);
  if (commandLine.outcome != app::CommandLine::Outcome::kStart) {
    ssize_t ignored = write(2, commandLine.output.data(), commandLine.output.size());
    (void)ignored;
    return commandLine.exitStatus;
  }

  // Writes to a socket whose peer has gone must fail, not end the process; the log restores
  // the default action for a broken standard error itself.
  base::ignoreSigpipe();

  // Connections cost a descriptor each and no thread, so the open-file table is what bounds
  // them: the soft limit (often 1,024) is raised to the hard limit the system or the service
  // unit allows. Failing to raise it leaves the old limit, which still works.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &files);
  }

  const std::string sensorDeviceFile = app::envOrDefault("SENSOR_DEVICE_FILE", "/dev/ttyS1");
  const std::string port = app::envOrDefault("PORT", "8000");

  // The hub and the loops live as long as the process: no thread is ever stopped in order.
  hub::Hub* hub = hub::newHub().release();
  auto pool = loop::LoopPool::create(loop::defaultLoopCount());
  if (!pool) {
    base::logLine("Failed to start the event loops: " + pool.error().text);
    return 1;
  }
  loop::LoopPool* loops = std::move(pool).value().release();
  // Started here with the others, so that the gateway's threads are all there before it
  // serves: registering a client never adds one.
  auto madeRegistrar = client::Registrar::start(*hub);
  if (!madeRegistrar) {
    base::logLine("Failed to start the client registrar: " + madeRegistrar.error().text);
    return 1;
  }
  client::Registrar* registrar = std::move(madeRegistrar).value().release();
  std::thread([hub] { hub->run(); }).detach();
  std::thread([hub, loops, registrar, port] {
    app::listenAndServe(*hub, *loops, *registrar, port);
  }).detach();
  app::processSensorStream(*hub, sensorDeviceFile);
}
