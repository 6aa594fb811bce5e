/*
 * Sends PUT and DELETE requests to one origin host through httplib. Put and Delete set the folder
 * before the name, and Check turns each result into true, or false with a reason in `failure`.
 */
#include "http_origin.h"

#include <httplib.h>

namespace ts188cli {
namespace {

class HttpOrigin : public OriginClient {
  public:
    explicit HttpOrigin(const PublishUrl& url) : folder_(url.folder), client_(url.host, url.port) {
        // An origin that doesn't answer is one to try again later, not to
        // wait for: the queue behind it grows meanwhile.
        client_.set_connection_timeout(2, 0);
        client_.set_read_timeout(10, 0);
        client_.set_write_timeout(10, 0);
        // Lets one connection serve request after request instead of connecting anew for each.
        client_.set_keep_alive(true);
    }

    bool Put(const std::string& name, const std::string& body, const char* contentType,
             std::string& failure) override {
        return Check(client_.Put((folder_ + name).c_str(), body, contentType), failure);
    }

    bool Delete(const std::string& name, std::string& failure) override {
        // Gone already is what was asked for.
        return Check(client_.Delete((folder_ + name).c_str()), failure, true);
    }

  private:
    static bool Check(const httplib::Result& r, std::string& failure, bool notFoundIsDone = false) {
        // An empty result means that no response came, so this has to be tested before the status
        // is read.
        if (!r) {
            failure = r.error() == httplib::Error::Connection ? "cannot connect to the origin"
                                                              : "no answer from the origin (" +
                                                                    httplib::to_string(r.error()) + ")";
            return false;
        }
        // Any 2xx status is success; 404 counts as success for Delete alone.
        if ((r->status >= 200 && r->status < 300) || (notFoundIsDone && r->status == 404)) return true;
        failure = "the origin answered HTTP " + std::to_string(r->status);
        return false;
    }

    // Joined to the name as it is, so a slash between them must already be in one of the two.
    std::string folder_;
    httplib::Client client_;
};

}  // namespace

bool HttpOriginAvailable() { return true; }

std::unique_ptr<OriginClient> MakeHttpOrigin(const PublishUrl& url) {
    return std::make_unique<HttpOrigin>(url);
}

}  // namespace ts188cli
