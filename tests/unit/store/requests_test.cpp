// Access requests: the normal form of a target, creation (granted, existing, created), the
// listing with its states and order, reviews that share on approval and nothing on denial, and
// every way a file or review turns invalid.
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "domain/records.h"
#include "layout/files.h"
#include "layout/tree.h"
#include "security/signing.h"
#include "store/repository.h"
#include "unit/store/access_fixture.h"

namespace quillsafe::store {
namespace {

using testfixture::AccessTest;

class RequestsTest : public AccessTest {
 public:
  AccessRequestResult Create(Repository& machine, const std::string& env, const std::string& role) {
    // The reason is passed with surrounding spaces, and the request file stores it trimmed, as
    // checked later.
    Result<AccessRequestResult> made = machine.CreateAccessRequest(env, role, "  for the deploy ");
    EXPECT_TRUE(made.Ok()) << made.Err().Message();
    // On failure this helper returns a default result, so the caller's checks fail instead of
    // crashing.
    return made ? *made : AccessRequestResult{};
  }

  // This reads the request file directly from the path repo() gives for the id. It applies none of
  // the checks that listing performs.
  domain::AccessRequestFile ReadFile(const std::string& id) {
    domain::AccessRequestFile file;
    Error err = layout::readJSON(repo().accessRequestPath(id), file);
    EXPECT_FALSE(err) << err.Message();
    return file;
  }
  // This writes an edited record back with the public file mode and without re-signing it, so only
  // the listing checks can catch the edit.
  void WriteFile(const domain::AccessRequestFile& file) {
    Error err = layout::writeRecordAtomic(repo().accessRequestPath(file.request.id), file,
                                          layout::kPublicFileMode);
    ASSERT_FALSE(err) << err.Message();
  }

  // A listing with all false leaves out requests that have already been reviewed, as the approval
  // test shows.
  AccessRequestList List(Repository& machine, bool all) {
    Result<AccessRequestList> list = machine.ListAccessRequests(all);
    EXPECT_TRUE(list.Ok()) << list.Err().Message();
    return list ? *list : AccessRequestList{};
  }
};

TEST_F(RequestsTest, TargetsAreNormalised) {
  struct Case {
    std::string env, role, wantEnv, wantRole, error;
  };
  // Roles are trimmed and lowercased. An empty environment becomes "all" and an empty role becomes
  // "reader". Owner forces "all" whatever environment is given. An unknown role or environment
  // fails.
  const Case cases[] = {
      {" local ", " Writer ", "local", "writer", ""},
      {"", "", "all", "reader", ""},
      {"local", "owner", "all", "owner", ""},
      {"all", "grantor", "all", "grantor", ""},
      {"local", "admin", "", "", "role must be reader, writer, grantor, or owner"},
      {"staging", "reader", "", "", "environment \"staging\" was not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env + "/" + c.role);
    Result<std::pair<std::string, std::string>> got =
        repo().normalizeAccessRequestTarget(c.env, c.role);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.Ok());
      EXPECT_EQ(got.Err().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(got->first, c.wantEnv);
    EXPECT_EQ(got->second, c.wantRole);
  }
}

TEST_F(RequestsTest, CreationWritesASignedFileOnceAndNothingForAHeldRole) {
  Repository& b = Join("b");
  Share(b, "local", "writer");
  const auto before = Tree();
  // The requester already holds writer on local, so a request for reader reports already_granted.
  // It writes no file and returns no request, and the tree stays identical.
  AccessRequestResult held = Create(b, "local", "reader");
  EXPECT_EQ(held.state, "already_granted");
  EXPECT_TRUE(held.files.empty());
  EXPECT_FALSE(held.request.has_value());
  EXPECT_EQ(Tree(), before);

  AccessRequestResult made = Create(b, "local", "grantor");
  ASSERT_EQ(made.state, "created");
  // Request ids start with "req_" and are 36 characters long in total.
  EXPECT_EQ(made.requestId.substr(0, 4), "req_");
  EXPECT_EQ(made.requestId.size(), 36u);
  // Creation lists two files, in this order: the requesting device's access file and then the
  // request file.
  EXPECT_EQ(made.files,
            (std::vector<std::string>{layout::accessDeviceRelativePath(b.DeviceID()),
                                      layout::accessRequestRelativePath(made.requestId)}));
  const domain::AccessRequestFile file = ReadFile(made.requestId);
  EXPECT_EQ(file.request.reason, "for the deploy");
  EXPECT_EQ(file.request.deviceId, b.DeviceID());
  EXPECT_FALSE(file.review.has_value());
  Result<std::vector<domain::Event>> events =
      repo().History("local", "", "access.request.created", 0);
  ASSERT_TRUE(events.Ok() && events->size() == 1);

  // A second identical request returns the pending one with the same id, with state existing.
  AccessRequestResult again = Create(b, "local", "grantor");
  EXPECT_EQ(again.state, "existing");
  EXPECT_EQ(again.requestId, made.requestId);

  // An owner request is normalised to the "all" environment even though local was asked for.
  AccessRequestResult owner = Create(b, "local", "owner");
  EXPECT_EQ(owner.environment, "all");
}

TEST_F(RequestsTest, ApprovalSharesAndSignsTheReviewDenialChangesNoPolicy) {
  Repository& b = Join("b");
  Repository& c = Join("c");
  const AccessRequestResult wanted = Create(b, "local", "writer");
  const AccessRequestResult refused = Create(c, "production", "reader");
  ASSERT_EQ(List(repo(), false).valid.size(), 2u);

  // A device cannot approve its own request. A device that holds no grant on the environment
  // cannot approve either.
  Result<AccessRequestReviewResult> own = b.ApproveAccessRequest(wanted.requestId);
  ASSERT_FALSE(own.Ok());
  EXPECT_EQ(own.Err().Message(), "this device cannot review its own access request");
  Result<AccessRequestReviewResult> byReader = c.ApproveAccessRequest(wanted.requestId);
  ASSERT_FALSE(byReader.Ok());
  EXPECT_EQ(byReader.Err().Message(), "this device does not have grant access to local");

  Result<AccessRequestReviewResult> approved = repo().ApproveAccessRequest(wanted.requestId);
  ASSERT_TRUE(approved.Ok()) << approved.Err().Message();
  EXPECT_EQ(approved->state, "approved");
  EXPECT_EQ(approved->action, "access.request.approve");
  // Approval touches three files: the request file with its review, the policy, and a grant file
  // for the requester. The successful put shows that the requester can now write to local.
  EXPECT_EQ(approved->files,
            (std::vector<std::string>{layout::accessRequestRelativePath(wanted.requestId),
                                      ".quillsafe/policy.json", GrantFile("local", b.DeviceID())}));
  EXPECT_EQ(Lists("local")[1], (std::vector<std::string>{b.DeviceID()}));
  ASSERT_TRUE(b.PutVariables("local", {{"FROM_B", "1"}}, {}).Ok());

  // The policy bytes are captured before the denial so the test can show that denying leaves them
  // exactly as they were. The denial reason is stored trimmed.
  const std::string policy = Tree().at(repo().policyPath());
  Result<AccessRequestReviewResult> denied = repo().DenyAccessRequest(refused.requestId, " no ");
  ASSERT_TRUE(denied.Ok()) << denied.Err().Message();
  EXPECT_EQ(denied->review.reason, "no");
  EXPECT_EQ(Tree().at(repo().policyPath()), policy);
  Result<std::vector<domain::Event>> events = repo().History("", "", "access.request.denied", 0);
  ASSERT_TRUE(events.Ok() && events->size() == 1);

  // A second review returns the first one unchanged, whatever it asks for.
  Result<AccessRequestReviewResult> twice = repo().ApproveAccessRequest(refused.requestId);
  // The stored denial is returned as it was, with the same signature, and only the request file is
  // listed as touched.
  ASSERT_TRUE(twice.Ok()) << twice.Err().Message();
  EXPECT_EQ(twice->state, "denied");
  EXPECT_EQ(twice->review.clientSig, denied->review.clientSig);
  EXPECT_EQ(twice->files.size(), 1u);

  // Reviewed requests drop out of the default listing but still list as valid when all is
  // requested.
  EXPECT_TRUE(List(repo(), false).valid.empty());
  const AccessRequestList all = List(repo(), true);
  ASSERT_EQ(all.valid.size(), 2u);
  EXPECT_TRUE(all.invalid.empty());
}

TEST_F(RequestsTest, EditedAndForgedFilesAreListedInvalidAndGrantNothing) {
  Repository& b = Join("b");
  Repository& c = Join("c");
  Share(c, "production", "reader");
  struct Case {
    std::string name;
    std::function<void(domain::AccessRequestFile&)> edit;
    std::string error;
  };
  const domain::LocalIdentityRecord reader = c.Identity;
  // A role that differs only in case fails normalisation before the signature is checked. A
  // changed environment breaks the signature. The forged approval has a properly made signature,
  // but its signer only holds reader on production.
  const Case cases[] = {
      {"role edited", [](auto& f) { f.request.role = "Reader"; },
       "access request target is not normalized"},
      {"environment edited", [](auto& f) { f.request.environment = "local"; },
       "access request signature could not be verified"},
      {"other project", [](auto& f) { f.projectId = "x"; },
       "access request belongs to a different Quillsafe project"},
      {"schema", [](auto& f) { f.request.schema = "x"; }, "access request has invalid schema"},
      {"forged approval by a reader",
       [&](auto& f) {
         domain::AccessRequestReview review{std::string(domain::kAccessRequestSchema),
                                            f.projectId,
                                            f.request.id,
                                            "approved",
                                            reader.deviceId,
                                            "2026-03-01T09:30:00Z",
                                            "",
                                            reader.deviceId,
                                            ""};
         Result<std::string> sig = security::SignCanonical(review, reader);
         ASSERT_TRUE(sig.Ok());
         review.clientSig = *sig;
         f.review = review;
       },
       "not authorized to review access requests for production"},
  };
  for (const Case& c2 : cases) {
    SCOPED_TRACE(c2.name);
    // Each case makes a fresh request, edits its file and lists it. The file is then removed so
    // that the next case sees only its own request.
    const AccessRequestResult made = Create(b, "production", "writer");
    domain::AccessRequestFile file = ReadFile(made.requestId);
    c2.edit(file);
    WriteFile(file);
    const AccessRequestList all = List(repo(), true);
    ASSERT_EQ(all.invalid.size(), 1u);
    EXPECT_EQ(all.invalid[0].request.id, made.requestId);
    // The error is matched as a substring because the listed message may carry more text around
    // the expected part.
    EXPECT_NE(all.invalid[0].error.find(c2.error), std::string::npos) << all.invalid[0].error;
    EXPECT_TRUE(all.valid.empty());
    EXPECT_TRUE(Lists("production")[1].empty());
    std::filesystem::remove(repo().accessRequestPath(made.requestId));
  }
  // A file that does not decode is listed by its name.
  std::filesystem::create_directories(repo().accessRequestsDir());
  // A file that does not decode as JSON is listed as invalid, with its id taken from the file name
  // minus .json.
  std::ofstream(repo().accessRequestsDir() + "/broken.json") << "{";
  const AccessRequestList all = List(repo(), true);
  ASSERT_EQ(all.invalid.size(), 1u);
  EXPECT_EQ(all.invalid[0].request.id, "broken");
}

TEST_F(RequestsTest, AReviewByARevokedGrantorTurnsInvalid) {
  Repository& b = Join("b");
  Repository& g = Join("g");
  Share(g, "production", "grantor");
  const AccessRequestResult made = Create(b, "production", "reader");
  // A grantor cannot sign the policy a new role needs, but it may deny.
  Result<AccessRequestReviewResult> denied = g.DenyAccessRequest(made.requestId, "");
  ASSERT_TRUE(denied.Ok()) << denied.Err().Message();
  // The denial lists as valid while the grantor holds its grant. After the grant is revoked across
  // all environments, the same stored review lists as invalid, so a review is checked against the
  // policy as it stands when the listing is made.
  ASSERT_EQ(List(repo(), true).valid.size(), 1u);
  ASSERT_TRUE(repo().RevokeDevice(g.DeviceID(), "all").Ok());
  const AccessRequestList all = List(repo(), true);
  ASSERT_EQ(all.invalid.size(), 1u);
  EXPECT_NE(all.invalid[0].error.find("is not authorized to review access requests for production"),
            std::string::npos)
      << all.invalid[0].error;
}

TEST_F(RequestsTest, AMachineThatDoesNotTrustTheSignerYetSeesPending) {
  Repository& b = Join("b");
  Repository& c = Join("c");
  Repository& d = Join("d");
  Create(b, "local", "reader");
  Share(c, "all", "owner");
  ASSERT_FALSE(c.ShareDevice(d.DeviceID(), "local", "reader"));  // signed by c, unknown to b
  // From the requester's own view, its request stays valid and pending rather than turning invalid
  // because of a policy change it does not yet trust.
  const AccessRequestList list = List(b, false);
  ASSERT_EQ(list.valid.size(), 1u) << (list.invalid.empty() ? "" : list.invalid[0].error);
  EXPECT_EQ(list.valid[0].accessState, "pending");
}

TEST(AccessRequestOrder, NewestInstantFirstNotText) {
  AccessRequestList list;
  auto entry = [](std::string id, std::string at) {
    AccessRequestEntry e;
    e.request.id = std::move(id);
    e.request.createdAt = std::move(at);
    return e;
  };
  // By text "…09:30:00.5Z" sorts before "…09:30:00Z" although it is later; an offset time is
  // compared as its instant.
  list.valid = {entry("req_a", "2026-03-01T09:30:00Z"), entry("req_b", "2026-03-01T09:30:00.5Z"),
                entry("req_c", "2026-03-01T10:30:00+02:00"), entry("req_e", "not a time"),
                entry("req_d", "2026-03-01T09:30:00Z")};
  list.invalid = {{entry("req_z", "").request, "x"}, {entry("req_y", "").request, "y"}};
  // Sorted by instant: the 09:30:00.5Z entry is the newest. The two 09:30:00Z entries come next,
  // req_a before req_d. 10:30+02:00, which is 08:30Z, follows them, and the unparseable time goes
  // last. Invalid entries are reordered too, leaving req_y ahead of req_z.
  sortAccessRequestEntries(list);
  std::vector<std::string> ids;
  for (const AccessRequestEntry& e : list.valid)
    ids.push_back(e.request.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"req_b", "req_a", "req_d", "req_c", "req_e"}));
  EXPECT_EQ(list.invalid[0].request.id, "req_y");
}

}  // namespace
}  // namespace quillsafe::store
