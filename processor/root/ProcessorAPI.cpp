// The core's entry for the administration API: the front end's requests go to the API object.
#include "processor/admin/API.h"
#include "processor/root/CoreParts.h"
#include "processor/root/Processor.h"

namespace Processor {

std::string Processor::HandleAPI(std::string_view accessToken, int method, int version,
                                 std::string_view path, std::string_view body, int* status,
                                 std::string_view clientAddress) {
    return parts_->Api().Handle(accessToken, method, version, path, body, status, clientAddress);
}

APIBodyRule Processor::APITakesBody(std::string_view accessToken, int method, int version,
                                    std::string_view path) const {
    return parts_->Api().TakesBody(accessToken, method, version, path);
}

}  // namespace Processor
