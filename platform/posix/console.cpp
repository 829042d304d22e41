// Termination requests as console control events: SIGINT, SIGHUP and SIGTERM are taken by a
// thread of their own, which runs the handler and then ends the process as the signal would have.
// Those inherited as ignored are left alone.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "platform/platform.h"
#include "platform/posix/posix_layer.h"

static ConsoleHandler console_handler;
static sigset_t console_signals;
static pthread_t console_thread_id;

static ConsoleEvent console_event(int signal_number) {
  if (signal_number == SIGINT) return ConsoleEvent::ctrl_c;
  if (signal_number == SIGHUP) return ConsoleEvent::close;  // the terminal closed
  return ConsoleEvent::shutdown;  // SIGTERM: the system asks the program to end
}

static void restore_default_action(int signal_number) {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
}

void end_as_signal(int signal_number) {
  restore_default_action(signal_number);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(signal_number);
  _exit(128 + signal_number);
}

// A normal end of the process, once the console thread runs, is asked of that thread through a
// signal of its own and carried out there: the thread takes one signal at a time, so a
// termination request and a normal end can never both go ahead, and the exit handlers never run
// beside the handler's removal.
static int exit_request_signal;
static std::atomic<int> requested_exit_status{0};

static void *console_thread(void *) {
  for (;;) {
    int signal_number = 0;
    if (sigwait(&console_signals, &signal_number) != 0) continue;
    if (signal_number == exit_request_signal) {
      give_up_run_record_at_exit();
      std::exit(requested_exit_status.load());
    }
    console_handler(console_event(signal_number));
    end_as_signal(signal_number);
  }
}

void hand_exit_to_console_thread(int status) {
  if (console_handler == nullptr || pthread_equal(pthread_self(), console_thread_id)) return;
  requested_exit_status = status;
  // Sent to the process, not to the thread: a thread's own pending signals are taken before the
  // process's, so a termination request already pending would lose to a thread-directed one.
  if (kill(getpid(), exit_request_signal) != 0) return;
  // The console thread ends the process, normally or as a termination request that came first.
  for (;;) pause();
}

// The console does not pass events on to the processes of the run: the launcher does.
void forward_console_event(ProcessHandle process, ConsoleEvent event) {
  if (event == ConsoleEvent::close) signal_child(process, SIGHUP);
  if (event == ConsoleEvent::shutdown) signal_child(process, SIGTERM);
}

void wait_for_console_event_ending() {
  // The console thread ends the process once its handler returns.
  for (;;) pause();
}

// A signal whose action the process was started with as "ignore": the user asked for the run
// not to be ended by it, so it is neither waited for nor blocked and stays ignored, also for the
// hosting instance.
static bool inherited_as_ignored(int signal_number) {
  struct sigaction current = {};
  return sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// Called on the main thread before any other thread exists, so every later thread inherits the
// blocked signals and only the console thread receives them.
bool register_console_control_handler(ConsoleHandler handler) {
  console_handler = handler;
  sigemptyset(&console_signals);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
    if (!inherited_as_ignored(signal_number)) sigaddset(&console_signals, signal_number);
  // A real-time signal: the termination requests, lower numbers, are taken before it when both
  // are pending.
  exit_request_signal = SIGRTMIN;
  sigaddset(&console_signals, exit_request_signal);
  sigset_t previous;
  int error = pthread_sigmask(SIG_BLOCK, &console_signals, &previous);
  if (error != 0) {
    record_error(error);
    return false;
  }
  pthread_attr_t attributes;
  error = pthread_attr_init(&attributes);
  if (error == 0) {
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    error = pthread_create(&console_thread_id, &attributes, console_thread, nullptr);
    pthread_attr_destroy(&attributes);
  }
  if (error != 0) {
    record_error(error);
    console_handler = nullptr;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return false;
  }
  return true;
}

// A process started by start_child_process has no signal blocked and SIGPIPE's default action;
// the termination signals keep what this process inherited, as the launcher never touched them.
void take_hosting_console_handling() {
  restore_default_action(SIGPIPE);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  pthread_sigmask(SIG_SETMASK, &no_signals, nullptr);
}
