// The sign-in screen: a new account or the account number of an old one,
// and the relay's address.

function setStatus(text, tone) {
  const status = $('login-status');
  status.textContent = text;
  if (tone) {
    status.classList.toggle('muted', tone === 'muted');
    status.classList.toggle('danger', tone === 'danger');
  }
}

function loginError(e) {
  setStatus(errText(e), 'danger');
}

function switchTab(which) {
  const create = which === 'create';
  $('tab-create').classList.toggle('active', create);
  $('tab-login').classList.toggle('active', !create);
  $('pane-create').classList.toggle('hidden', !create);
  $('pane-login').classList.toggle('hidden', create);
  $('login-status').textContent = '';
  hide($('other-account'));
}

async function createAccount() {
  setStatus('');
  try {
    await invoke('set_server', { url: $('server').value });
    const username = $('new-username').value.trim();
    if (charCount(username) < 3) throw 'username must be at least 3 characters';
    setStatus('generating post-quantum keys…', 'muted');
    const result = await invoke('create_profile', { username, remember: $('remember').checked });
    showReveal(result);
  } catch (e) {
    loginError(e);
  }
}

// The back end's answer when the number does not open the stored account.
const OTHER_ACCOUNT_STORED = 'this account number does not open the account stored on this computer';

// `replaceStored`: the user chose to set the stored account aside.
async function logIn(replaceStored) {
  setStatus('');
  hide($('other-account'));
  try {
    await invoke('set_server', { url: $('server').value });
    const accountNumber = $('account-number').value.trim();
    if (accountNumber === '') throw 'enter your account number';
    setStatus('logging in…', 'muted');
    const args = { accountNumber, remember: $('remember').checked };
    if (replaceStored === true) args.replaceStored = true;
    const result = await invoke('login', args);
    enterApp(result);
  } catch (e) {
    if (e === OTHER_ACCOUNT_STORED) {
      setStatus('');
      show($('other-account'));
      return;
    }
    loginError(e);
  }
}

function keepStoredAccount() {
  hide($('other-account'));
  setStatus('The stored account is kept. Check the number and try again.', 'muted');
  $('account-number').focus();
}

// Enter in any sign-in field does what the open tab's button does.
function submitSignIn(e) {
  if (e.key !== 'Enter' || e.isComposing) return;
  e.preventDefault();
  if (isShown($('pane-login'))) logIn();
  else createAccount();
}
