// Asks the program for its state while the rest of the page still loads, so
// that the answer is often back before the first frame is drawn; boot() in
// main.js takes it from here.
window.tessarinEarlyAppInfo = (() => {
  try {
    return Promise.resolve(window.tessarin.invoke('app_info', {}));
  } catch (e) {
    return Promise.reject(e);
  }
})();
window.tessarinEarlyAppInfo.catch(() => {});
