// The job table: one registry key per job, so that every process of the host
// root sees the jobs the others started and how far they got.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/spooler/spooler_internal.h"

namespace qul {

namespace spooler {

namespace {

using detail::fail;

// The id is a decimal subkey under the jobs key. listJobs parses these names back, so the format
// must stay plain decimal.
std::string jobKey(DWORD id) { return std::string(kJobsKey) + "\\" + std::to_string(id); }

// Ids are handed out by creating the job's key: the registry creates a key in
// one transaction and says whether it was new, so two processes never get the
// same id. "NextJobId" only says where to start looking.
constexpr DWORD kMaxJobId = 0x7FFFFFFF;
// Each attempt probes one id. So claimJobId gives up only after this many consecutive ids are
// already held by other jobs.
constexpr int kMaxIdAttempts = 100000;

// On success, returns the new job's key still open in *key and its id in *id, and the caller must
// close that key. A registry error from creating a key is returned unchanged.
DWORD claimJobId(HKEY* key, DWORD* id) {
  // With no stored hint the search starts at id 1.
  DWORD next = detail::dwordValue(kJobsKey, "NextJobId", 1);
  for (int attempt = 0; attempt < kMaxIdAttempts; ++attempt, ++next) {
    // Wraps into 1..kMaxJobId. For example, a stored hint of 0x80000000 or 0 restarts at 1, and 0
    // is never handed out, which matches listJobs rejecting id 0.
    if (next == 0 || next > kMaxJobId) next = 1;
    DWORD disposition = 0;
    if (LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, jobKey(next), REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, key,
                                 &disposition))
      return static_cast<DWORD>(rc);
    // Only a key this call created counts. An existing key belongs to another job, so it is closed
    // and the next id is tried.
    if (disposition == REG_CREATED_NEW_KEY) {
      *id = next;
      // next + 1 may pass kMaxJobId. The wrap on the next call brings it back to 1, and the result
      // of this write is not checked.
      registry::setDword(HKEY_LOCAL_MACHINE, kJobsKey, "NextJobId", next + 1);   // a hint only
      return ERROR_SUCCESS;
    }
    RegCloseKey(*key);
    *key = nullptr;
  }
  return ERROR_NOT_ENOUGH_MEMORY;   // the table is full
}

DWORD setString(HKEY key, const char* name, const std::string& value) {
  // The length includes the terminating NUL.
  return static_cast<DWORD>(RegSetValueEx(key, name, REG_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1)));
}

DWORD setDword(HKEY key, const char* name, DWORD value) {
  return static_cast<DWORD>(RegSetValueEx(key, name, REG_DWORD, &value, sizeof(value)));
}

// UTC time as "YYYY-MM-DD hh:mm:ss.mmm". This is the exact layout systemTimeOf parses back from
// the Submitted value.
std::string nowText() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Only the fraction of the current second, 0..999, is kept for the .mmm field.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[96];   // room for any int the compiler cannot rule out
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.%03d", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
  return text;
}

// With fewer than six fields read, the all-zero SYSTEMTIME comes back. When the .mmm part is
// absent, milliseconds stay 0.
SYSTEMTIME systemTimeOf(const std::string& text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
  SYSTEMTIME time{};
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d.%d", &year, &month, &day, &hour, &minute, &second, &millis) < 6)
    return time;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  // The date at midnight UTC is converted only to learn its weekday. tm_wday counts from Sunday as
  // 0, as wDayOfWeek does.
  const std::time_t t = timegm(&tm);
  std::tm check{};
  gmtime_r(&t, &check);
  time.wYear = static_cast<WORD>(year);
  time.wMonth = static_cast<WORD>(month);
  time.wDayOfWeek = static_cast<WORD>(check.tm_wday);
  time.wDay = static_cast<WORD>(day);
  time.wHour = static_cast<WORD>(hour);
  time.wMinute = static_cast<WORD>(minute);
  time.wSecond = static_cast<WORD>(second);
  time.wMilliseconds = static_cast<WORD>(millis);
  return time;
}

// The effective user's name from the password database. If the lookup fails or the 1024-byte
// buffer is too small, the numeric uid is used instead, for example "1000".
std::string userName() {
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[1024];
  if (getpwuid_r(geteuid(), &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr) return found->pw_name;
  return std::to_string(geteuid());
}

std::string machineName() {
  char name[256] = {};
  // One byte is held back and the buffer starts zeroed, so a truncated name still ends in NUL. A
  // failed call yields "localhost".
  if (gethostname(name, sizeof(name) - 1) != 0) return "localhost";
  return name;
}

// Which process runs a job: its id and its start time (clock ticks since the
// machine started, from /proc), so that a later process with the same id is
// not taken for it. Empty when it cannot be read.
std::string processIdentity(pid_t pid) {
  // A process that no longer exists has no stat file, so the result is empty.
  std::FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (stat == nullptr) return "";
  char text[1024] = {};
  // At most 1023 bytes are read into a zeroed buffer, so the text stays NUL-terminated for strrchr
  // and sscanf.
  const std::size_t got = std::fread(text, 1, sizeof(text) - 1, stat);
  std::fclose(stat);
  // The fields after the program's name, which is in parentheses and may hold anything.
  const char* rest = std::strrchr(text, ')');
  if (got == 0 || rest == nullptr) return "";
  // The format skips the 19 fields from state to itrealvalue and reads the next one, starttime.
  unsigned long long start = 0;
  // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime cutime
  // cstime priority nice num_threads itrealvalue starttime
  if (std::sscanf(rest + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                  &start) != 1)
    return "";
  // For example, pid 4321 started at tick 98765 gives "4321 98765". ownerGone compares this whole
  // string, so a reused pid with a different start time does not match.
  return std::to_string(pid) + " " + std::to_string(start);
}

// A job whose recorded process no longer runs on this machine; a job without
// a record, or recorded on another machine, is never taken for orphaned.
bool ownerGone(const std::string& key, const Job& job) {
  // This is the identity addJob stored for the process that created the job.
  const std::string owner = detail::stringValue(key, "Process");
  // Another machine's processes cannot be checked through the local /proc, so such jobs are left
  // alone.
  if (owner.empty() || job.machine != machineName()) return false;
  long pid = 0;
  if (std::sscanf(owner.c_str(), "%ld", &pid) != 1 || pid <= 0) return false;
  // True when the process is gone (empty identity) or its pid now belongs to a later process.
  return processIdentity(static_cast<pid_t>(pid)) != owner;
}

// A job still spooling or printing whose process has died stays so for ever
// unless someone ends it: the reader that finds it marks it failed, with the
// bytes recorded as taken, and says why.
constexpr const char* kOwnerEnded = "its spooler process ended during the job";

// Changes both the caller's copy and the registry. updateJobStatus re-reads Status, so bits
// another process set meanwhile are kept.
void endOrphan(const std::string& key, Job* job) {
  if ((job->status & (JOB_STATUS_SPOOLING | JOB_STATUS_PRINTING)) == 0 || !ownerGone(key, *job)) return;
  // For example, SPOOLING|PAUSED becomes ERROR|PAUSED.
  job->status = (job->status | JOB_STATUS_ERROR) & ~(JOB_STATUS_SPOOLING | JOB_STATUS_PRINTING);
  job->failure = kOwnerEnded;
  registry::setString(HKEY_LOCAL_MACHINE, key, "Failure", job->failure);
  // The result is not checked. The caller's copy already shows the failed state either way.
  updateJobStatus(job->id, JOB_STATUS_ERROR, JOB_STATUS_SPOOLING | JOB_STATUS_PRINTING);
}

// Reads one job; ERROR_INVALID_PARAMETER when it is missing or not yet complete.
DWORD readJob(DWORD id, Job* out) {
  // addJob writes Printer last, so a missing Printer value means the job is half-created or
  // already deleted.
  const std::string key = jobKey(id);
  std::string printer;
  if (registry::getString(HKEY_LOCAL_MACHINE, key, "Printer", &printer) != ERROR_SUCCESS)
    return ERROR_INVALID_PARAMETER;
  out->id = id;
  out->printer = printer;
  out->document = detail::stringValue(key, "Document");
  out->datatype = detail::stringValue(key, "Datatype");
  out->machine = detail::stringValue(key, "Machine");
  out->user = detail::stringValue(key, "User");
  out->status = detail::dwordValue(key, "Status");
  out->size = detail::dwordValue(key, "Size");
  out->bytesPrinted = detail::dwordValue(key, "Bytes Printed");
  out->failure = detail::stringValue(key, "Failure");
  // Every read through readJob (getJob, listJobs, jobsOf) may end an orphan as a side effect.
  endOrphan(key, out);
  return ERROR_SUCCESS;
}

// Jobs of one printer (all printers when `printer` is empty), in id order.
DWORD jobsOf(const std::string& printer, std::vector<Job>* out) {
  // Every job is read, so orphans of other printers are ended here too. Kept jobs stay in
  // listJobs' id order.
  std::vector<Job> all;
  if (DWORD code = listJobs(&all)) return code;
  out->clear();
  for (Job& job : all) {
    if (printer.empty() || detail::sameName(job.printer, printer)) out->push_back(std::move(job));
  }
  return ERROR_SUCCESS;
}

// Must count the same strings packJob writes. Callers pass jobStatusText(job.status), which
// packJob recomputes.
DWORD jobInfoSize(const Job& job, const std::string& status) {
  return detail::BufferPacker::needed(sizeof(JOB_INFO_1),
                                      {&job.printer, &job.machine, &job.user, &job.document, &job.datatype, &status});
}

// position is 0 from GetJob and the 1-based index among the printer's jobs from EnumJobs.
void packJob(detail::BufferPacker& packer, JOB_INFO_1* info, const Job& job, DWORD position) {
  info->JobId = job.id;
  info->pPrinterName = packer.string(job.printer);
  info->pMachineName = packer.string(job.machine);
  info->pUserName = packer.string(job.user);
  info->pDocument = packer.string(job.document);
  info->pDatatype = packer.string(job.datatype);
  info->pStatus = packer.string(jobStatusText(job.status));
  info->Status = job.status;
  info->Priority = 1;
  info->Position = position;
  // Submitted is read from the job's key at packing time. A job deleted meanwhile, or text that
  // does not parse, gives the all-zero SYSTEMTIME.
  info->Submitted = systemTimeOf(detail::stringValue(jobKey(job.id), "Submitted"));
}

}  // namespace

// Jobs that are half-created or vanish between listing and reading are skipped, and the call still
// succeeds.
DWORD listJobs(std::vector<Job>* out) {
  out->clear();
  std::vector<std::string> names;
  if (DWORD code = detail::subKeys(kJobsKey, &names)) return code;
  std::vector<DWORD> ids;
  for (const std::string& name : names) {
    char* end = nullptr;
    // Only whole decimal names in 1..kMaxJobId are kept. For example, "0", "12a" and "" are
    // dropped.
    const unsigned long id = std::strtoul(name.c_str(), &end, 10);
    if (end != name.c_str() && *end == '\0' && id > 0 && id <= kMaxJobId) ids.push_back(static_cast<DWORD>(id));
  }
  // Sorted as numbers, so job 10 comes after job 9 whatever order the subkeys were listed in.
  std::sort(ids.begin(), ids.end());
  for (DWORD id : ids) {
    Job job;
    if (readJob(id, &job) == ERROR_SUCCESS) out->push_back(std::move(job));
  }
  return ERROR_SUCCESS;
}

DWORD getJob(DWORD id, Job* out) { return readJob(id, out); }

// Read-modify-write of Status: the set bits are added first, then the clear bits removed, so a bit
// in both ends up cleared.
DWORD updateJobStatus(DWORD id, DWORD set, DWORD clear) {
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, jobKey(id), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
    return ERROR_INVALID_PARAMETER;
  DWORD status = 0;
  DWORD size = sizeof(status);
  RegQueryValueEx(key, "Status", nullptr, &status, &size);
  status = (status | set) & ~clear;
  const DWORD code = setDword(key, "Status", status);
  RegCloseKey(key);
  // A key deleted between open and write reports the same code as a missing job.
  return code == ERROR_KEY_DELETED ? ERROR_INVALID_PARAMETER : code;
}

// Size is written before Bytes Printed, and the second write is skipped if the first fails.
DWORD setJobProgress(DWORD id, DWORD size, DWORD bytesPrinted) {
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, jobKey(id), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
    return ERROR_INVALID_PARAMETER;
  DWORD code = setDword(key, "Size", size);
  if (code == ERROR_SUCCESS) code = setDword(key, "Bytes Printed", bytesPrinted);
  RegCloseKey(key);
  return code == ERROR_KEY_DELETED ? ERROR_INVALID_PARAMETER : code;
}

// Names are joined in table order. For example, PAUSED|ERROR gives "paused, error", and status 0
// gives an empty string.
std::string jobStatusText(DWORD status) {
  static const std::pair<DWORD, const char*> names[] = {
      {JOB_STATUS_PAUSED, "paused"},     {JOB_STATUS_ERROR, "error"},       {JOB_STATUS_DELETING, "deleting"},
      {JOB_STATUS_SPOOLING, "spooling"}, {JOB_STATUS_PRINTING, "printing"}, {JOB_STATUS_OFFLINE, "offline"},
      {JOB_STATUS_PAPEROUT, "paper out"}, {JOB_STATUS_PRINTED, "printed"},  {JOB_STATUS_DELETED, "deleted"},
      {JOB_STATUS_RESTART, "restarting"}, {JOB_STATUS_COMPLETE, "sent to printer"},
  };
  std::string text;
  for (const auto& [bit, name] : names) {
    if ((status & bit) == 0) continue;
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

namespace detail {

// On success, *id is the new job. On any failure the claimed key is deleted again, so readers
// never see a partial job, and only the write's error is returned.
DWORD addJob(const Job& job, DWORD* id) {
  HKEY key = nullptr;
  if (DWORD code = claimJobId(&key, id)) return code;
  // The printer's name goes in last: readers skip a job until it is there.
  DWORD code = setString(key, "Document", job.document);
  if (code == ERROR_SUCCESS) code = setString(key, "Datatype", job.datatype);
  if (code == ERROR_SUCCESS) code = setString(key, "Machine", machineName());
  if (code == ERROR_SUCCESS) code = setString(key, "User", userName());
  if (code == ERROR_SUCCESS) code = setString(key, "Submitted", nowText());
  if (code == ERROR_SUCCESS) code = setDword(key, "Status", job.status);
  if (code == ERROR_SUCCESS) code = setDword(key, "Size", job.size);
  if (code == ERROR_SUCCESS) code = setDword(key, "Bytes Printed", 0);
  // If /proc cannot be read this is empty, and ownerGone then never treats the job as orphaned.
  if (code == ERROR_SUCCESS) code = setString(key, "Process", processIdentity(getpid()));
  if (code == ERROR_SUCCESS) code = setString(key, "Printer", job.printer);
  RegCloseKey(key);
  // The key is closed first, then the whole tree is removed. The deletion's own result is ignored.
  if (code != ERROR_SUCCESS) deleteJob(*id);
  return code;
}

DWORD deleteJob(DWORD id) {
  LONG rc = registry::deleteTree(HKEY_LOCAL_MACHINE, jobKey(id));
  // A missing job maps to ERROR_INVALID_PARAMETER, like readJob and updateJobStatus.
  return rc == ERROR_FILE_NOT_FOUND ? ERROR_INVALID_PARAMETER : static_cast<DWORD>(rc);
}

DWORD deleteJobsOf(const std::string& printer) {
  std::vector<Job> jobs;
  if (DWORD code = jobsOf(printer, &jobs)) return code;
  for (const Job& job : jobs) {
    DWORD code = deleteJob(job.id);
    // A job already deleted by someone else is not an error. Any other failure stops the loop and
    // leaves the remaining jobs in place.
    if (code != ERROR_SUCCESS && code != ERROR_INVALID_PARAMETER) return code;
  }
  return ERROR_SUCCESS;
}

DWORD countJobsOf(const std::string& printer) {
  std::vector<Job> jobs;
  // A failed listing is reported as zero jobs.
  return jobsOf(printer, &jobs) == ERROR_SUCCESS ? static_cast<DWORD>(jobs.size()) : 0;
}

}  // namespace detail
}  // namespace spooler

using spooler::detail::fail;

// Returns the new job id, or 0 with the last error set by this code for a bad level, a null
// pDocInfo, a getPrinter failure or an addJob failure.
DWORD StartDocPrinter(HANDLE hPrinter, DWORD Level, const BYTE* pDocInfo) {
  std::string printerName;
  if (!spooler::detail::printerNameOf(hPrinter, &printerName)) return 0;
  if (Level != 1) {
    SetLastError(ERROR_INVALID_LEVEL);
    return 0;
  }
  if (pDocInfo == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const auto& info = *reinterpret_cast<const DOC_INFO_1*>(pDocInfo);
  spooler::Printer printer;
  if (DWORD code = spooler::getPrinter(printerName, &printer)) {
    SetLastError(code);
    return 0;
  }
  spooler::Job job;
  job.printer = printer.name;
  job.document = info.pDocName ? info.pDocName : "";
  // The datatype comes from the caller's non-empty value, else the printer's default, else "RAW".
  job.datatype = info.pDatatype && *info.pDatatype ? info.pDatatype
                 : !printer.datatype.empty()       ? printer.datatype
                                                   : "RAW";
  // Every job starts as spooling until its process moves it on.
  job.status = JOB_STATUS_SPOOLING;
  DWORD id = 0;
  if (DWORD code = spooler::detail::addJob(job, &id)) {
    SetLastError(code);
    return 0;
  }
  return id;
}

namespace {

// The job `id` when it belongs to the printer behind the handle.
bool jobOfPrinter(HANDLE hPrinter, DWORD id, spooler::Job* job) {
  // A job of another printer is reported like a missing one, with ERROR_INVALID_PARAMETER.
  std::string printerName;
  if (!spooler::detail::printerNameOf(hPrinter, &printerName)) return false;
  if (spooler::getJob(id, job) != ERROR_SUCCESS || !spooler::detail::sameName(job->printer, printerName)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

}  // namespace

// The job is checked before the level, and only level 0 with no job data is handled.
BOOL SetJob(HANDLE hPrinter, DWORD JobId, DWORD Level, BYTE* /*pJob*/, DWORD Command) {
  spooler::Job job;
  if (!jobOfPrinter(hPrinter, JobId, &job)) return FALSE_;
  if (Level != 0) return fail(ERROR_INVALID_LEVEL);
  DWORD code = ERROR_SUCCESS;
  switch (Command) {
    case JOB_CONTROL_PAUSE:
      code = spooler::updateJobStatus(JobId, JOB_STATUS_PAUSED, 0);
      break;
    case JOB_CONTROL_RESUME:
      code = spooler::updateJobStatus(JobId, 0, JOB_STATUS_PAUSED);
      break;
    case JOB_CONTROL_RESTART:
      code = spooler::updateJobStatus(JobId, JOB_STATUS_RESTART, 0);
      break;
    case JOB_CONTROL_SENT_TO_PRINTER:
      // Marks the job as handed over and ends both the spooling and printing states.
      code = spooler::updateJobStatus(JobId, JOB_STATUS_COMPLETE, JOB_STATUS_SPOOLING | JOB_STATUS_PRINTING);
      break;
    case JOB_CONTROL_LAST_PAGE_EJECTED:
      code = spooler::updateJobStatus(JobId, JOB_STATUS_PRINTED, 0);
      break;
    case JOB_CONTROL_CANCEL:
    case JOB_CONTROL_DELETE:
      // Both commands remove the job's key at once, with no intermediate deleting state.
      code = spooler::detail::deleteJob(JobId);
      break;
    default:
      return fail(ERROR_INVALID_PRINTER_COMMAND);
  }
  return code == ERROR_SUCCESS ? TRUE_ : fail(code);
}

BOOL GetJob(HANDLE hPrinter, DWORD JobId, DWORD Level, BYTE* pJob, DWORD cbBuf, DWORD* pcbNeeded) {
  spooler::Job job;
  if (!jobOfPrinter(hPrinter, JobId, &job)) return FALSE_;
  if (Level != 1) return fail(ERROR_INVALID_LEVEL);
  if (pcbNeeded == nullptr) return fail(ERROR_INVALID_PARAMETER);
  // Computed from the same strings packJob will write, before anything is packed.
  const DWORD needed = spooler::jobInfoSize(job, spooler::jobStatusText(job.status));
  if (!spooler::detail::fits(needed, pJob, cbBuf, pcbNeeded)) return FALSE_;
  spooler::detail::BufferPacker packer(pJob, cbBuf);
  spooler::packJob(packer, packer.record<JOB_INFO_1>(), job, 0);
  return TRUE_;
}

BOOL EnumJobs(HANDLE hPrinter, DWORD FirstJob, DWORD NoJobs, DWORD Level, BYTE* pJob, DWORD cbBuf, DWORD* pcbNeeded,
              DWORD* pcReturned) {
  std::string printerName;
  if (!spooler::detail::printerNameOf(hPrinter, &printerName)) return FALSE_;
  if (Level != 1) return fail(ERROR_INVALID_LEVEL);
  if (pcbNeeded == nullptr || pcReturned == nullptr) return fail(ERROR_INVALID_PARAMETER);
  *pcReturned = 0;
  std::vector<spooler::Job> jobs;
  if (DWORD code = spooler::jobsOf(printerName, &jobs)) return fail(code);
  // FirstJob is a 0-based index into this printer's jobs. For example, 5 jobs with FirstJob 3 and
  // NoJobs 10 give first 3 and count 2.
  const std::size_t first = std::min<std::size_t>(FirstJob, jobs.size());
  const std::size_t count = std::min<std::size_t>(NoJobs, jobs.size() - first);
  DWORD needed = 0;
  for (std::size_t i = first; i < first + count; ++i)
    needed += spooler::jobInfoSize(jobs[i], spooler::jobStatusText(jobs[i].status));
  if (!spooler::detail::fits(needed, pJob, cbBuf, pcbNeeded)) return FALSE_;
  spooler::detail::BufferPacker packer(pJob, cbBuf);
  std::vector<JOB_INFO_1*> records;
  // Each record is taken from the packer before any string, so the records come one after another
  // with no strings between them.
  for (std::size_t i = 0; i < count; ++i) records.push_back(packer.record<JOB_INFO_1>());
  for (std::size_t i = 0; i < count; ++i)
    spooler::packJob(packer, records[i], jobs[first + i], static_cast<DWORD>(first + i + 1));
  *pcReturned = static_cast<DWORD>(count);
  return TRUE_;
}

}  // namespace qul
